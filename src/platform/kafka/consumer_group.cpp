#include "platform/kafka/consumer_group.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <thread>
#include <utility>

#include "platform/base/mutex.hpp"
#include "platform/fault/fault.hpp"
#include "platform/kafka/impl/control_state.hpp"

namespace platform::kafka {
namespace {

// Owning handles for librdkafka's C objects: no caller ever calls a *_destroy function.
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
struct QueueDeleter {
  void operator()(rd_kafka_queue_t* queue) const { rd_kafka_queue_destroy(queue); }
};
struct MessageDeleter {
  void operator()(rd_kafka_message_t* message) const { rd_kafka_message_destroy(message); }
};
struct PartitionListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* list) const {
    rd_kafka_topic_partition_list_destroy(list);
  }
};
struct MetadataDeleter {
  void operator()(const rd_kafka_metadata_t* metadata) const {
    rd_kafka_metadata_destroy(metadata);
  }
};
struct ErrorDeleter {
  void operator()(rd_kafka_error_t* error) const { rd_kafka_error_destroy(error); }
};
// The consumer's group membership is left by ConsumerGroup::Close, which bounds its wait; the
// handle's own destruction must not try again and wait without a bound.
struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const {
    rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  }
};

using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
using HandlePtr = std::unique_ptr<rd_kafka_t, HandleDeleter>;
using QueuePtr = std::unique_ptr<rd_kafka_queue_t, QueueDeleter>;
using MessagePtr = std::unique_ptr<rd_kafka_message_t, MessageDeleter>;
using PartitionListPtr = std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListDeleter>;
using MetadataPtr = std::unique_ptr<const rd_kafka_metadata_t, MetadataDeleter>;
using ErrorPtr = std::unique_ptr<rd_kafka_error_t, ErrorDeleter>;

using Clock = std::chrono::steady_clock;

Error ErrorOf(rd_kafka_resp_err_t err) { return Error{rd_kafka_err2str(err)}; }

rd_kafka_message_t* Raw(detail::RawMessage* raw) {
  return reinterpret_cast<rd_kafka_message_t*>(raw);
}

// Milliseconds left until `deadline`, at least 0, for librdkafka's int time-outs.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Commit answers meaning that this member's generation no longer counts: the group is
// rebalancing, or the member has been dropped from it.
bool RefusedForMembership(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS ||
         err == RD_KAFKA_RESP_ERR_ILLEGAL_GENERATION || err == RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID;
}

}  // namespace

namespace detail {

void RawMessageRelease::operator()(RawMessage* raw) const noexcept {
  rd_kafka_message_destroy(Raw(raw));
}

// Asks the leaders of the assigned partitions for their high watermarks every `interval`, on a
// thread of its own, so that the lag stays current while a partition is not fetched (its fetch
// back-off, a leader lost), and notes the partitions whose fetching has stopped. The partition
// threads never wait for it. Stops and joins its thread on destruction, within one request's
// wait.
class WatermarkPoller {
 public:
  WatermarkPoller(rd_kafka_t* rk, ControlState& control, std::chrono::milliseconds interval)
      : rk_(rk), control_(control), interval_(interval) {
    thread_ = fault::StartThread("kafka watermarks", [this] { Run(); });
  }
  ~WatermarkPoller() {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
      wake_.SignalAll();
    }
    thread_.join();
  }
  WatermarkPoller(const WatermarkPoller&) = delete;
  WatermarkPoller& operator=(const WatermarkPoller&) = delete;

 private:
  void Run() {
    for (;;) {
      {
        const auto deadline = Clock::now() + interval_;
        base::MutexLock lock(mu_);
        while (!stop_ && wake_.WaitUntil(mu_, deadline)) {
        }
        if (stop_) return;
      }
      PollOnce();
    }
  }

  void PollOnce() {
    const std::vector<PartitionKey> assigned = control_.AssignedPartitions();
    if (assigned.empty()) {
      last_next_.clear();
      return;
    }
    PartitionListPtr list(rd_kafka_topic_partition_list_new(static_cast<int>(assigned.size())));
    for (const PartitionKey& key : assigned) {
      // The offset of the latest time stamp: the high watermark.
      rd_kafka_topic_partition_list_add(list.get(), key.topic.c_str(), key.partition)->offset =
          RD_KAFKA_OFFSET_END;
    }
    // Partitions whose leader does not answer keep their last watermark.
    (void)rd_kafka_offsets_for_times(rk_, list.get(), static_cast<int>(interval_.count()));
    std::map<std::pair<std::string, int32_t>, int64_t> next_seen;
    for (int i = 0; i < list->cnt; ++i) {
      const rd_kafka_topic_partition_t& p = list->elems[i];
      PartitionCell& cell = control_.Cell(p.topic, p.partition);
      if (p.err == RD_KAFKA_RESP_ERR_NO_ERROR && p.offset >= 0) {
        cell.queried_high.store(p.offset, std::memory_order_relaxed);
      }
      const int64_t high = cell.queried_high.load(std::memory_order_relaxed);
      const int64_t next = cell.next_offset.load(std::memory_order_relaxed);
      const auto key = std::make_pair(std::string(p.topic), p.partition);
      auto last = last_next_.find(key);
      const bool still = last != last_next_.end() && last->second == next;
      next_seen[key] = next;
      bool buffered = true;
      if (QueuePtr queue{rd_kafka_queue_get_partition(rk_, p.topic, p.partition)}) {
        buffered = rd_kafka_queue_length(queue.get()) > 0;
      }
      cell.backing_off.store(next >= 0 && high > next && still && !buffered,
                             std::memory_order_relaxed);
    }
    last_next_ = std::move(next_seen);
  }

  rd_kafka_t* const rk_;
  ControlState& control_;
  const std::chrono::milliseconds interval_;
  base::Mutex mu_;
  base::CondVar wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  // Per partition, its next offset to process at the last poll (poller thread only).
  std::map<std::pair<std::string, int32_t>, int64_t> last_next_;
  std::thread thread_;
};

// The handle and what its callbacks reach through the opaque pointer. The fields declared
// before handle outlive it: its destruction may still call the callbacks.
class ClientState {
 public:
  ClientState(const ClientOptions& options, ControlState& control_state)
      : final_commit_tries(options.final_commit_tries),
        final_commit_timeout(options.final_commit_timeout),
        metadata_tries(options.metadata_tries),
        metadata_timeout(options.metadata_timeout),
        metadata_backoff(options.metadata_backoff),
        offset_lookup_timeout(options.offset_lookup_timeout),
        offset_lookup_tries(options.offset_lookup_tries),
        close_timeout(options.close_timeout),
        watermark_interval(options.watermark_interval),
        diagnostics(options.diagnostics),
        on_offset_reset(options.on_offset_reset),
        control(control_state) {}

  ~ClientState() {
    watermark_poller.reset();  // before the handle it asks through
    control.SetWaker({});
    control.SetWatermarkSource({});
    consumer_queue.reset();  // before the handle it belongs to
    handle.reset();
    if (control.stopping()) {
      control.SetState(ConsumerState::kStopped);
    } else {
      control.SetState(ConsumerState::kFailed, "the consumer has ended");
    }
  }

  const int final_commit_tries;
  const std::chrono::milliseconds final_commit_timeout;
  const int metadata_tries;
  const std::chrono::milliseconds metadata_timeout;
  const std::chrono::milliseconds metadata_backoff;
  const std::chrono::milliseconds offset_lookup_timeout;
  const int offset_lookup_tries;
  const std::chrono::milliseconds close_timeout;
  const std::chrono::milliseconds watermark_interval;
  const Diagnostics diagnostics;
  const std::function<void(const OffsetReset&)> on_offset_reset;
  std::unique_ptr<Control> own_control;  // when the options named none
  ControlState& control;
  ConsumeRun* active = nullptr;  // the consume call that runs, if any (consumer thread only)
  // Per partition of the last session: the next offset to process when it ended, that is the
  // later of its start and its last mark (consumer thread only).
  std::map<std::pair<std::string, int32_t>, int64_t> last_positions;
  HandlePtr handle;
  QueuePtr consumer_queue;  // the queue rd_kafka_consumer_poll serves, once a group exists
  std::unique_ptr<WatermarkPoller> watermark_poller;  // while the handle lives

  rd_kafka_t* rk() const { return handle.get(); }

  void ReportReset(const OffsetReset& reset) const noexcept {
    if (!on_offset_reset) return;
    try {
      on_offset_reset(reset);
    } catch (...) {
      // A report that fails changes nothing about where the partition goes on.
    }
  }
};

// The partition queue of one claim, the messages taken from it but not yet handed out, and the
// claim's latest mark not yet stored in librdkafka.
//
// Marks are stored in librdkafka once per batch taken from the queue rather than once per
// message: rd_kafka_offsets_store takes two of the handle's process-wide write locks, which
// every partition thread would otherwise fight over for every message. A mark reaches
// librdkafka before the claim waits for more messages, before Next reports the end, and when the
// session stops the claim's thread; the background commit therefore lags the handler by at most
// one batch.
class ClaimState {
 public:
  ClaimState(const ClientState& client, QueuePtr queue, std::string topic, int32_t partition,
             PartitionCell& cell)
      : client_(client),
        rk_(client.rk()),
        queue_(std::move(queue)),
        topic_(std::move(topic)),
        partition_(partition),
        cell_(cell) {
    batch_.reserve(kBatchSize);
  }

  const std::string& topic() const { return topic_; }
  int32_t partition() const { return partition_; }
  PartitionCell& cell() const { return cell_; }

  // Consumer thread, before the claim's thread starts: where the partition begins.
  void SetStart(int64_t start) {
    start_ = start;
    expected_ = start;
    cell_.next_offset.store(start, std::memory_order_relaxed);
  }

  // The next offset to process: the later of the start and the last mark. Consumer thread,
  // once the claim's thread has been joined.
  int64_t Position() const { return std::max(start_, marked_.load(std::memory_order_relaxed)); }

  // Any thread: whether Close has been called.
  bool closing() const { return closing_.load(std::memory_order_acquire); }

  // Any thread: Next hands out nothing more; the message in hand is the last.
  void Close() noexcept {
    closing_.store(true, std::memory_order_release);
    Release();
    rd_kafka_queue_yield(queue_.get());
  }

  // Any thread: Next hands out nothing until Release (or Close).
  void Hold() noexcept { gate_.store(kHeld, std::memory_order_release); }
  void Release() noexcept {
    gate_.store(kOpen, std::memory_order_release);
    gate_.notify_all();
  }

  // The claim's thread: records `next_offset` as the partition's next offset to store, if
  // higher, and counts the message that it covers.
  // `messages`: how many messages the mark stands for (those before it that were not marked on
  // their own, and itself).
  void Mark(int64_t next_offset, uint64_t messages = 1) noexcept {
    int64_t seen = marked_.load(std::memory_order_relaxed);
    while (next_offset > seen) {
      if (marked_.compare_exchange_weak(seen, next_offset, std::memory_order_relaxed)) {
        cell_.messages.Add(messages);
        cell_.next_offset.store(next_offset, std::memory_order_relaxed);
        return;
      }
    }
  }

  // Stores the latest mark in librdkafka when it is newer than the last one stored. Called by
  // the claim's thread, or by the consumer thread once the claim's thread has been joined.
  void StoreMark() noexcept {
    const int64_t next_offset = marked_.load(std::memory_order_relaxed);
    if (next_offset <= stored_) return;
    stored_ = next_offset;
    PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_t* p =
        rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), partition_);
    p->offset = next_offset;
    // Every commit replaces the partition's committed metadata: it carries the latest one.
    (void)SetMetadataOf(p, metadata());
    // A store that fails (the partition was just lost to another member) leaves the messages to
    // the next owner, as at-least-once allows.
    (void)rd_kafka_offsets_store(rk_, list.get());
  }

  // The partition's committed metadata when it was claimed. Set by the consumer thread before
  // the claim's thread starts; read-only afterwards.
  void SetCommittedMetadata(std::string metadata) {
    committed_metadata_ = metadata;
    SetMetadata(metadata);
  }
  const std::string& committed_metadata() const { return committed_metadata_; }

  // Any thread: the metadata that the partition's commits carry from now on.
  void SetMetadata(std::string_view metadata) {
    base::MutexLock lock(metadata_mu_);
    metadata_.assign(metadata);
    has_metadata_.store(!metadata.empty(), std::memory_order_release);
  }
  // Empty at the cost of one load for a claim that never had metadata (the partition threads
  // ask for every batch they store).
  std::string metadata() const {
    if (!has_metadata_.load(std::memory_order_acquire)) return {};
    base::MutexLock lock(metadata_mu_);
    return metadata_;
  }

  // Any thread while the claim lives: commits the next offset to process with `metadata` and
  // waits for the coordinator's answer (at most the final commit's time-out).
  MaybeError Record(std::string_view metadata) noexcept {
    try {
      SetMetadata(metadata);
      PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
      rd_kafka_topic_partition_t* p =
          rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), partition_);
      p->offset = Position();
      if (p->offset < 0) return Error{"record: the partition has no position yet"};
      if (!SetMetadataOf(p, metadata)) return Error{"record: out of memory"};
      const Clock::time_point deadline = Clock::now() + client_.final_commit_timeout;
      QueuePtr queue(rd_kafka_queue_new(rk_));
      struct Outcome {
        bool done = false;
        rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
      } outcome;
      auto done = [](rd_kafka_t*, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* offsets,
                     void* opaque) noexcept {
        auto* o = static_cast<Outcome*>(opaque);
        o->done = true;
        o->err = err;
        for (int i = 0;
             o->err == RD_KAFKA_RESP_ERR_NO_ERROR && offsets != nullptr && i < offsets->cnt; ++i) {
          o->err = offsets->elems[i].err;
        }
      };
      if (rd_kafka_resp_err_t err =
              rd_kafka_commit_queue(rk_, list.get(), queue.get(), done, &outcome)) {
        return ErrorOf(err);
      }
      while (!outcome.done && Clock::now() < deadline) {
        rd_kafka_queue_poll_callback(queue.get(), std::min(100, MillisLeft(deadline)));
      }
      // Unanswered: destroying the queue drops the late answer, and with it the pointer to
      // `outcome`.
      if (!outcome.done) return Error{"record: no answer from the coordinator"};
      if (outcome.err != RD_KAFKA_RESP_ERR_NO_ERROR) return ErrorOf(outcome.err);
      return std::nullopt;
    } catch (...) {
      return Error{"record: out of memory"};
    }
  }

  // Copies `metadata` into `p` (which frees it); false when out of memory.
  static bool SetMetadataOf(rd_kafka_topic_partition_t* p, std::string_view metadata) noexcept {
    if (metadata.empty()) return true;
    p->metadata = std::malloc(metadata.size());
    if (p->metadata == nullptr) return false;
    std::memcpy(p->metadata, metadata.data(), metadata.size());
    p->metadata_size = metadata.size();
    return true;
  }

  // `deadline` empty: no time limit.
  std::optional<Message> Next(std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      if (closing()) return End();
      int wait_ms = kWaitSliceMs;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          StoreMark();
          return std::nullopt;
        }
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kWaitSliceMs));
      }
      if (gate_.load(std::memory_order_acquire) == kHeld) {
        StoreMark();
        if (!deadline) {
          gate_.wait(kHeld, std::memory_order_acquire);
        } else {
          // An atomic wait has no time limit: look again in short slices.
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, kHeldSliceMs)));
        }
        continue;
      }
      while (next_ < batch_.size()) {
        MessagePtr message = std::move(batch_[next_++]);
        if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
          NoteJump(message->offset);
          return Message(reinterpret_cast<RawMessage*>(message.release()), this);
        }
        // A fetch error of this partition: librdkafka retries by itself.
      }
      batch_.clear();
      next_ = 0;
      StoreMark();
      rd_kafka_message_t* first = rd_kafka_consume_queue(queue_.get(), wait_ms);
      if (first == nullptr) continue;
      batch_.emplace_back(first);
      rd_kafka_message_t* more[kBatchSize - 1];
      ssize_t count = rd_kafka_consume_batch_queue(queue_.get(), 0, more, std::size(more));
      for (ssize_t i = 0; i < count; ++i) batch_.emplace_back(more[i]);
    }
  }

 private:
  // How long Next waits for the queue before it looks at the closing flag again (Close also
  // wakes it at once).
  static constexpr int kWaitSliceMs = 100;
  // How often a Next with a deadline looks at a held gate again.
  static constexpr int kHeldSliceMs = 10;
  // Messages taken from the partition queue per lock; they wait in the claim in order.
  static constexpr int kBatchSize = 64;
  static constexpr int64_t kNoMark = -1;
  static constexpr int kOpen = 0;
  static constexpr int kHeld = 1;

  // Messages taken from the queue but not handed out are dropped: the next owner fetches them
  // again from the committed offset.
  std::optional<Message> End() {
    batch_.clear();
    next_ = 0;
    StoreMark();
    return std::nullopt;
  }

  // A message beyond the one expected next is a gap (compaction, transaction markers) or
  // librdkafka's reset of a fetch position that fell out of the retained range; the latter
  // shows as an expected offset below the log start that the last fetch reported.
  void NoteJump(int64_t offset) noexcept {
    const int64_t expected = expected_;
    expected_ = offset + 1;
    if (expected < 0 || offset <= expected) return;
    int64_t low = 0, high = 0;
    if (rd_kafka_get_watermark_offsets(rk_, topic_.c_str(), partition_, &low, &high) !=
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      return;
    }
    if (expected < low) client_.ReportReset({topic_, partition_, expected, offset});
  }

  const ClientState& client_;
  rd_kafka_t* rk_;
  QueuePtr queue_;
  std::string topic_;
  int32_t partition_;
  PartitionCell& cell_;
  int64_t start_ = kNoMark;
  int64_t expected_ = kNoMark;  // the offset the next message should have (claim's thread)
  std::atomic<bool> closing_{false};
  std::atomic<int> gate_{kOpen};
  std::atomic<int64_t> marked_{kNoMark};
  int64_t stored_ = kNoMark;
  std::string committed_metadata_;
  mutable base::Mutex metadata_mu_;
  std::atomic<bool> has_metadata_{false};
  std::string metadata_ GUARDED_BY(metadata_mu_);
  std::vector<MessagePtr> batch_;  // taken from the queue; those from next_ on not handed out
  size_t next_ = 0;
};

// The state of one Consume call while it runs: the handler, the session's claims and their
// threads. Lives on the consumer task's stack; the rebalance and commit callbacks reach it
// through ClientState, and only from inside a poll on that same thread.
class ConsumeRun {
 public:
  ConsumeRun(ClientState& client, GroupHandler& handler)
      : client_(client), rk_(client.rk()), handler_(handler), session_(client) {}

  ~ConsumeRun() {
    // A run only ends with live claims if the consume call itself unwinds; close them so that
    // the threads can be joined.
    if (!claims_.empty()) End();
  }

  bool started() const { return started_; }
  bool ended() const { return ended_; }
  bool abandoned() const { return abandoned_; }
  MaybeError TakeError() { return std::exchange(error_, std::nullopt); }
  std::exception_ptr TakeFault() { return std::exchange(fault_, nullptr); }

  // The rebalance callback's work; faults are kept for Consume to raise on its own frames.
  void OnRebalance(rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts) noexcept {
    try {
      if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
        Start(parts);
      } else {
        if (rd_kafka_assignment_lost(rk_)) client_.control.SetState(ConsumerState::kJoining);
        End();
      }
    } catch (...) {
      fault_ = std::current_exception();
      Abandon(std::nullopt);
    }
  }

  // The commit callback's work: while the coordinator refuses this member's commits, nothing
  // more is handed out; an accepted commit lets the claims go on.
  void OnCommit(rd_kafka_resp_err_t err, const rd_kafka_topic_partition_list_t* offsets) noexcept {
    if (err == RD_KAFKA_RESP_ERR__NO_OFFSET) return;
    bool refused = RefusedForMembership(err);
    bool failed = err != RD_KAFKA_RESP_ERR_NO_ERROR;
    for (int i = 0; offsets != nullptr && i < offsets->cnt; ++i) {
      refused = refused || RefusedForMembership(offsets->elems[i].err);
      failed = failed || offsets->elems[i].err != RD_KAFKA_RESP_ERR_NO_ERROR;
    }
    if (refused) {
      for (auto& claim : claims_) claim->state_->Hold();
    } else if (!failed) {
      for (auto& claim : claims_) claim->state_->Release();
      RestoreMetadata(offsets);
    }
  }

  // Ends the session: every ConsumeClaim finishes the message in hand and returns, Cleanup
  // runs, the marks are committed (unless the partitions are already lost to another member)
  // and the partitions are given back.
  void End() noexcept {
    StopThreads();
    if (started_) {
      try {
        if (auto error = handler_.Cleanup(session_); !error.ok()) error_ = std::move(error);
      } catch (...) {
        if (!fault_) fault_ = std::current_exception();
      }
    }
    if (!claims_.empty() && !rd_kafka_assignment_lost(rk_)) {
      CommitStored();
      // The final commit carried no metadata (see RestoreMetadata): commit it last, and keep
      // librdkafka from committing the stored offset once more, without it, when the partition
      // is given back.
      PartitionListPtr forget(rd_kafka_topic_partition_list_new(1));
      for (auto& claim : claims_) {
        ClaimState& c = *claim->state_;
        const std::string metadata = c.metadata();
        if (metadata.empty()) continue;
        (void)c.Record(metadata);
        rd_kafka_topic_partition_list_add(forget.get(), c.topic().c_str(), c.partition())->offset =
            RD_KAFKA_OFFSET_INVALID;
      }
      if (forget->cnt > 0) (void)rd_kafka_offsets_store(rk_, forget.get());
    }
    GiveBack();
    started_ = false;
    ended_ = true;
  }

  // A stop was asked: no more fetching, then the end of the session as above.
  void Stop() noexcept {
    rd_kafka_topic_partition_list_t* assigned = nullptr;
    if (rd_kafka_assignment(rk_, &assigned) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      PartitionListPtr list(assigned);
      (void)rd_kafka_pause_partitions(rk_, list.get());
    }
    End();
  }

 private:
  void Start(rd_kafka_topic_partition_list_t* partitions) {
    if (!claims_.empty()) End();  // an eager protocol revokes first; never seen, but keep it sound
    ended_ = false;
    PartitionListPtr starts(rd_kafka_topic_partition_list_copy(partitions));
    PartitionListPtr commit_now(rd_kafka_topic_partition_list_new(starts->cnt));
    if (auto error = ResolveStarts(starts.get(), commit_now.get()); !error.ok()) {
      Abandon(std::move(error));
      return;
    }
    for (int i = 0; i < starts->cnt; ++i) {
      const rd_kafka_topic_partition_t& p = starts->elems[i];
      QueuePtr queue(rd_kafka_queue_get_partition(rk_, p.topic, p.partition));
      // Detach the partition's queue from the consumer queue before fetching starts, so its
      // messages wait for this partition's own thread (librdkafka keeps an application's
      // forwarding choice when it starts the fetcher).
      rd_kafka_queue_forward(queue.get(), nullptr);
      PartitionCell& cell = client_.control.Cell(p.topic, p.partition);
      auto state =
          std::make_unique<ClaimState>(client_, std::move(queue), p.topic, p.partition, cell);
      state->SetStart(p.offset);
      state->SetCommittedMetadata(MetadataOf(p));
      cell.assigned.store(true, std::memory_order_relaxed);
      claims_.push_back(std::unique_ptr<Claim>(new Claim(std::move(state))));
    }
    session_.claimed_.clear();
    for (const auto& claim : claims_)
      session_.claimed_.emplace_back(claim->topic(), claim->partition());
    client_.control.SetCloser([this] {
      for (auto& claim : claims_) claim->state_->Close();
    });
    client_.control.assigned_partitions.Set(starts->cnt);
    client_.control.rebalances.Add();
    if (rd_kafka_resp_err_t err = rd_kafka_assign(rk_, starts.get())) {
      Abandon(ErrorOf(err));
      return;
    }
    client_.control.SetState(ConsumerState::kMember);
    // Starts that the group does not have yet are committed at once, and stored so that the
    // auto-commit tries again on each tick until the group has them: the partition's next
    // owner then resumes here.
    if (commit_now->cnt > 0) {
      (void)rd_kafka_offsets_store(rk_, commit_now.get());
      (void)rd_kafka_commit(rk_, commit_now.get(), /*async=*/1);
    }
    if (auto error = handler_.Setup(session_); !error.ok()) {
      Abandon(std::move(error));
      return;
    }
    // From here the run counts as started: whatever fails below, End or Abandon stops the
    // threads already running.
    started_ = true;
    threads_.reserve(claims_.size());
    for (auto& claim : claims_) {
      Claim* c = claim.get();
      threads_.push_back(
          fault::StartThread("partition " + std::to_string(c->partition()),
                             [this, c] { (void)handler_.ConsumeClaim(session_, *c); }));
    }
  }

  // This librdkafka commits stored offsets without their metadata, so an automatic commit of a
  // claim that has metadata erases it: commit the same offset again with it at once. Until that
  // commit is answered (one round trip after each automatic commit of the partition) the group
  // holds the offset without the metadata. Consumer thread (commit callback).
  void RestoreMetadata(const rd_kafka_topic_partition_list_t* offsets) noexcept {
    if (offsets == nullptr) return;
    PartitionListPtr again(rd_kafka_topic_partition_list_new(1));
    for (int i = 0; i < offsets->cnt; ++i) {
      const rd_kafka_topic_partition_t& p = offsets->elems[i];
      if (p.offset < 0) continue;
      for (auto& claim : claims_) {
        const ClaimState& c = *claim->state_;
        if (c.partition() != p.partition || c.topic() != p.topic) continue;
        const std::string metadata = c.metadata();
        if (metadata.empty() || MetadataOf(p) == metadata) continue;
        rd_kafka_topic_partition_t* add =
            rd_kafka_topic_partition_list_add(again.get(), p.topic, p.partition);
        add->offset = p.offset;
        (void)ClaimState::SetMetadataOf(add, metadata);
      }
    }
    if (again->cnt > 0) (void)rd_kafka_commit(rk_, again.get(), /*async=*/1);
  }

  // Calls `lookup` until it succeeds, up to offset_lookup_tries times (at least once) with a
  // pause between tries, or until a stop; its last error.
  template <typename Lookup>
  rd_kafka_resp_err_t WithLookupTries(Lookup lookup) {
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
    for (int attempt = 0; attempt < std::max(1, client_.offset_lookup_tries); ++attempt) {
      if (attempt > 0 && client_.control.WaitForStop(kLookupBackoff)) break;
      err = lookup();
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
    }
    return err;
  }

  // Sets the start of every partition of `starts` (see the header: newest when never
  // committed, else the later of the committed offset and this member's last position, moved
  // to the log start when outside the retained range), and lists in `commit_now` the starts
  // the group does not have yet. Fails when the lookups keep failing.
  MaybeError ResolveStarts(rd_kafka_topic_partition_list_t* starts,
                           rd_kafka_topic_partition_list_t* commit_now) {
    if (starts->cnt == 0) return std::nullopt;  // a member without partitions
    const int timeout = static_cast<int>(client_.offset_lookup_timeout.count());
    rd_kafka_resp_err_t err = WithLookupTries([&] {
      rd_kafka_resp_err_t e = rd_kafka_committed(rk_, starts, timeout);
      for (int i = 0; e == RD_KAFKA_RESP_ERR_NO_ERROR && i < starts->cnt; ++i) {
        e = starts->elems[i].err;
      }
      return e;
    });
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Error{std::string("committed offsets: ") + rd_kafka_err2str(err)};
    }
    for (int i = 0; i < starts->cnt; ++i) {
      rd_kafka_topic_partition_t& p = starts->elems[i];
      int64_t low = 0, high = 0;
      err = WithLookupTries([&] {
        return rd_kafka_query_watermark_offsets(rk_, p.topic, p.partition, &low, &high, timeout);
      });
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        return Error{std::string(p.topic) + " [" + std::to_string(p.partition) +
                     "] offsets: " + rd_kafka_err2str(err)};
      }
      const int64_t committed = p.offset;
      auto own = client_.last_positions.find({p.topic, p.partition});
      const int64_t mine = own == client_.last_positions.end() ? -1 : own->second;
      int64_t start = std::max(committed, mine);
      if (start < 0) {
        start = high;
      } else if (start < low || start > high) {
        client_.ReportReset({p.topic, p.partition, start, low});
        start = low;
      }
      p.offset = start;
      if (start != committed) {
        rd_kafka_topic_partition_t* now =
            rd_kafka_topic_partition_list_add(commit_now, p.topic, p.partition);
        now->offset = start;
        // The new start keeps what the group had recorded with the partition.
        if (!ClaimState::SetMetadataOf(now, MetadataOf(p))) return Error{"out of memory"};
      }
    }
    return std::nullopt;
  }

  void StopThreads() noexcept {
    for (auto& claim : claims_) claim->state_->Close();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // Marks made after a claim's last Next (or by a ConsumeClaim that returned early).
    for (auto& claim : claims_) claim->state_->StoreMark();
  }

  // Commits the stored marks of the assignment: up to final_commit_tries tries, all within
  // final_commit_timeout, so that a coordinator that does not answer cannot hold the session.
  void CommitStored() noexcept {
    const Clock::time_point deadline = Clock::now() + client_.final_commit_timeout;
    QueuePtr queue(rd_kafka_queue_new(rk_));
    for (int attempt = 0; attempt < client_.final_commit_tries; ++attempt) {
      struct Outcome {
        bool done = false;
        rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
      } outcome;
      auto done = [](rd_kafka_t*, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t*,
                     void* opaque) noexcept {
        auto* o = static_cast<Outcome*>(opaque);
        o->done = true;
        o->err = err;
      };
      if (rd_kafka_commit_queue(rk_, nullptr, queue.get(), done, &outcome) !=
          RD_KAFKA_RESP_ERR_NO_ERROR) {
        return;
      }
      while (!outcome.done && Clock::now() < deadline) {
        rd_kafka_queue_poll_callback(queue.get(), std::min(100, MillisLeft(deadline)));
      }
      // Unanswered: destroying the queue drops the late answer, and with it the pointer to
      // `outcome`.
      if (!outcome.done) return;
      if (outcome.err == RD_KAFKA_RESP_ERR_NO_ERROR || outcome.err == RD_KAFKA_RESP_ERR__NO_OFFSET)
        return;
    }
  }

  // Remembers where each partition stands, for this member's next session (a session that
  // claimed nothing leaves the last one's positions), and gives the partitions back.
  void GiveBack() noexcept {
    client_.control.SetCloser({});
    if (!claims_.empty()) client_.last_positions.clear();
    for (auto& claim : claims_) {
      const ClaimState& c = *claim->state_;
      client_.last_positions[{c.topic(), c.partition()}] = c.Position();
      c.cell().assigned.store(false, std::memory_order_relaxed);
    }
    client_.control.assigned_partitions.Set(0);
    rd_kafka_assign(rk_, nullptr);
    claims_.clear();
  }

  // The assigned partitions cannot be consumed by this session: it ends, and the group is left
  // before the next join so that the coordinator hands them to a member that can.
  void Abandon(MaybeError error) noexcept {
    StopThreads();
    GiveBack();
    started_ = false;
    if (!error.ok()) error_ = std::move(error);
    client_.control.SetState(ConsumerState::kJoining, !error_.ok() ? error_->text : std::string());
    abandoned_ = true;
    ended_ = true;
  }

  static std::string MetadataOf(const rd_kafka_topic_partition_t& p) {
    if (p.metadata == nullptr || p.metadata_size == 0) return {};
    return std::string(static_cast<const char*>(p.metadata), p.metadata_size);
  }

  static constexpr std::chrono::milliseconds kLookupBackoff{250};

  ClientState& client_;
  rd_kafka_t* rk_;
  GroupHandler& handler_;
  Session session_;
  std::vector<std::unique_ptr<Claim>> claims_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool ended_ = false;
  bool abandoned_ = false;
  MaybeError error_;
  std::exception_ptr fault_;
};

namespace {

// Requests the metadata of all topics, up to `tries` times. With `topics`, a try succeeds only
// when the answer knows every one of them. Gives the last try's error, or an error at once
// when a stop is asked.
MaybeError FetchMetadata(const ClientState& state, const std::vector<std::string>& topics,
                         int tries) {
  const Error stopped{"stopping"};
  Error error{rd_kafka_err2str(RD_KAFKA_RESP_ERR__TRANSPORT)};
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (state.control.stopping()) return stopped;
    if (attempt > 0 && state.control.WaitForStop(state.metadata_backoff)) return stopped;
    const rd_kafka_metadata_t* raw = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(state.rk(), /*all_topics=*/1, nullptr, &raw,
                                                static_cast<int>(state.metadata_timeout.count()));
    MetadataPtr metadata(raw);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      error = ErrorOf(err);
      continue;
    }
    MaybeError missing;
    for (const std::string& topic : topics) {
      const rd_kafka_metadata_topic_t* found = nullptr;
      for (int i = 0; i < metadata->topic_cnt; ++i) {
        if (topic == metadata->topics[i].topic) found = &metadata->topics[i];
      }
      rd_kafka_resp_err_t topic_err =
          found == nullptr ? RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART : found->err;
      if (topic_err == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART) {
        missing = Error{topic + ": " + rd_kafka_err2str(topic_err)};
      }
    }
    if (missing.ok()) return std::nullopt;
    error = *missing;
  }
  return error;
}

// Called by librdkafka from a poll on the consumer task's thread (rd_kafka_consumer_poll, or
// the close queue's poll in ConsumerGroup::Close).
void Rebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
               void* opaque) noexcept {
  auto* state = static_cast<ClientState*>(opaque);
  ConsumeRun* run = state->active;
  if (run == nullptr) {
    // No consume call runs (the group is closing): nobody would consume, so take nothing.
    state->control.assigned_partitions.Set(0);
    rd_kafka_assign(rk, nullptr);
    return;
  }
  run->OnRebalance(err, parts);
}

// Called by librdkafka from rd_kafka_consumer_poll with the result of each automatic commit
// (and of the asynchronous commit of new starts).
void CommitResult(rd_kafka_t*, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* offsets,
                  void* opaque) noexcept {
  auto* state = static_cast<ClientState*>(opaque);
  if (state->active != nullptr) state->active->OnCommit(err, offsets);
}

void DropLog(const rd_kafka_t*, int, const char*, const char*) noexcept {}

// librdkafka's reason without its own "SSL handshake failed: " lead and its "(after 3ms in state
// SSL_HANDSHAKE)" tail, on one line.
std::string Reason(const char* reason, std::string_view lead) {
  std::string text = reason == nullptr ? std::string() : std::string(reason);
  if (size_t at = text.find(lead); !lead.empty() && at != std::string::npos) {
    text.erase(at, lead.size());
  }
  if (size_t at = text.rfind(" (after "); at != std::string::npos && text.back() == ')') {
    text.erase(at);
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// A broker connection that TLS or SASL refused: noted for the readiness reason and counted.
// True when `err` is such a refusal.
bool NoteRefusal(ClientState& state, rd_kafka_resp_err_t err, const char* reason) noexcept {
  try {
    // A handshake cut short by the peer comes as a transport error; so does a TLS 1.3 peer's
    // refusal of the client's certificate, an alert that arrives once the client has finished
    // its part of the handshake.
    const bool tls_text =
        reason != nullptr && (std::strstr(reason, "SSL handshake failed") != nullptr ||
                              (std::strstr(reason, "SSL routines::") != nullptr &&
                               std::strstr(reason, " alert ") != nullptr));
    const bool sasl_text =
        reason != nullptr && std::strstr(reason, "SASL authentication") != nullptr;
    if (err == RD_KAFKA_RESP_ERR__SSL || (err == RD_KAFKA_RESP_ERR__TRANSPORT && tls_text)) {
      state.control.NoteConnectFailure("TLS handshake failed: " +
                                       Reason(reason, "SSL handshake failed: "));
      return true;
    }
    if (err == RD_KAFKA_RESP_ERR__AUTHENTICATION ||
        err == RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED ||
        (err == RD_KAFKA_RESP_ERR__TRANSPORT && sasl_text)) {
      state.control.NoteConnectFailure("SASL authentication failed: " + Reason(reason, ""));
      return true;
    }
  } catch (...) {
    // Out of memory while noting it: the refusal still shows as an unreachable cluster.
  }
  return false;
}

// Errors librdkafka reports outside any request: connection refusals by TLS or SASL are kept
// for the readiness reason and counted; the rest (brokers down, and the like) are retried by
// librdkafka and shown by the probe's and the consume calls' own errors.
void OnClientError(rd_kafka_t*, int err, const char* reason, void* opaque) noexcept {
  auto* state = static_cast<ClientState*>(opaque);
  (void)NoteRefusal(*state, static_cast<rd_kafka_resp_err_t>(err), reason);
  if (state->diagnostics == Diagnostics::kLibraryDefault) {
    std::fprintf(stderr, "%%3|rdkafka|ERROR|%s: %s\n",
                 rd_kafka_err2name(static_cast<rd_kafka_resp_err_t>(err)),
                 reason == nullptr ? "" : reason);
  }
}

std::string JoinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const auto& b : brokers) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

MaybeError Set(rd_kafka_conf_t* conf, const std::string& name, const std::string& value) {
  char errstr[512];
  if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr) !=
      RD_KAFKA_CONF_OK) {
    return Error{errstr};
  }
  return std::nullopt;
}

MaybeError Subscribe(rd_kafka_t* rk, const std::vector<std::string>& topics) {
  PartitionListPtr list(rd_kafka_topic_partition_list_new(static_cast<int>(topics.size())));
  for (const auto& t : topics) {
    rd_kafka_topic_partition_list_add(list.get(), t.c_str(), RD_KAFKA_PARTITION_UA);
  }
  if (rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, list.get())) return ErrorOf(err);
  return std::nullopt;
}

// The handle's conf: the options' properties and our callbacks.
Result<ConfPtr> MakeConf(const ClientOptions& options, ClientState& state) {
  ConfPtr conf(rd_kafka_conf_new());
  if (auto e = Set(conf.get(), "bootstrap.servers", JoinBrokers(options.brokers)); !e.ok())
    return *e;
  if (auto e = Set(conf.get(), "group.id", options.group_id); !e.ok()) return *e;
  for (const Property& p : options.properties) {
    if (auto e = Set(conf.get(), p.name, p.value); !e.ok()) return *e;
  }
  // What the sessions rely on, whatever the properties say: offsets are stored by the claims
  // when messages are marked, never on hand-over; and librdkafka's own reset, which applies only
  // to a fetch position that falls out of range during a session (starts are set here), goes
  // to the earliest offset retained, so that no message the broker holds is skipped.
  if (auto e = Set(conf.get(), "enable.auto.offset.store", "false"); !e.ok()) return *e;
  if (auto e = Set(conf.get(), "auto.offset.reset", "earliest"); !e.ok()) return *e;
  if (options.diagnostics == Diagnostics::kSilent) rd_kafka_conf_set_log_cb(conf.get(), DropLog);
  rd_kafka_conf_set_error_cb(conf.get(), OnClientError);
  rd_kafka_conf_set_rebalance_cb(conf.get(), Rebalance);
  rd_kafka_conf_set_offset_commit_cb(conf.get(), CommitResult);
  rd_kafka_conf_set_opaque(conf.get(), &state);
  return conf;
}

}  // namespace
}  // namespace detail

Client::Client(std::unique_ptr<detail::ClientState> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::Create(const ClientOptions& options) {
  std::unique_ptr<Control> own_control;
  Control* control = options.control;
  if (control == nullptr) {
    own_control = std::make_unique<Control>();
    control = own_control.get();
  }
  detail::ControlState& control_state = StateOf(*control);
  auto fail = [&](Error error) -> Result<Client> {
    control_state.SetState(ConsumerState::kFailed, error.text);
    return error;
  };
  if (options.brokers.empty()) return fail(Error{"no seed broker given"});
  auto state = std::make_unique<detail::ClientState>(options, control_state);
  state->own_control = std::move(own_control);
  Result<ConfPtr> conf = detail::MakeConf(options, *state);
  if (!conf) return fail(conf.error());

  char errstr[512];
  state->handle.reset(rd_kafka_new(RD_KAFKA_CONSUMER, conf->get(), errstr, sizeof errstr));
  if (!state->handle) return fail(Error{errstr});
  (void)conf->release();  // owned by the handle from here on

  rd_kafka_t* rk = state->rk();
  control_state.SetWatermarkSource(
      [rk](const std::string& topic, int32_t partition) -> std::optional<int64_t> {
        int64_t low = 0, high = 0;
        if (rd_kafka_get_watermark_offsets(rk, topic.c_str(), partition, &low, &high) !=
                RD_KAFKA_RESP_ERR_NO_ERROR ||
            high < 0) {
          return std::nullopt;
        }
        return high;
      });
  state->watermark_poller =
      std::make_unique<detail::WatermarkPoller>(rk, control_state, state->watermark_interval);
  return Client(std::move(state));
}

namespace {
// How long the probe's error server waits on the main queue before it looks at its end flag.
constexpr int kServeMs = 100;
}  // namespace

Result<Client> Client::Connect(const ClientOptions& options) {
  Result<Client> client = Create(options);
  if (!client) return client;
  if (auto error = client->Probe(options.metadata_tries); !error.ok()) return *error;
  return client;
}

MaybeError Client::Probe(int tries) {
  detail::ControlState& control = state_->control;
  // librdkafka connects lazily; ask for the cluster's metadata so that a cluster nobody can
  // reach shows.
  MaybeError error;
  if (state_->consumer_queue) {
    error = detail::FetchMetadata(*state_, {}, tries);
  } else {
    // Until the group routes them to its consumer queue, the client's errors (TLS and SASL
    // refusals among them) wait on the main queue. Serve it while the requests wait, so that a
    // refusal shows (OnClientError) as it happens rather than after the whole round.
    std::atomic<bool> done{false};
    rd_kafka_t* rk = state_->rk();
    struct Server {
      std::atomic<bool>& done;
      std::thread thread;
      ~Server() {
        done.store(true, std::memory_order_release);
        thread.join();
      }
    } server{done, fault::StartThread("kafka errors", [rk, &done] {
               while (!done.load(std::memory_order_acquire)) (void)rd_kafka_poll(rk, kServeMs);
             })};
    error = detail::FetchMetadata(*state_, {}, tries);
  }
  if (!error.ok()) {
    if (!control.stopping()) {
      control.connect_failures.Add();
      control.SetState(ConsumerState::kUnreachable, error->text);
    }
    return error;
  }
  control.ClearConnectFailure();
  control.SetState(ConsumerState::kJoining);
  return std::nullopt;
}

Message::Message(detail::RawMessage* raw, detail::ClaimState* claim) : raw_(raw), claim_(claim) {
  const rd_kafka_message_t* m = Raw(raw);
  if (m->payload != nullptr) value_ = {static_cast<const char*>(m->payload), m->len};
  partition_ = m->partition;
  offset_ = m->offset;
  rd_kafka_timestamp_type_t type = RD_KAFKA_TIMESTAMP_NOT_AVAILABLE;
  const int64_t timestamp = rd_kafka_message_timestamp(m, &type);
  if (type != RD_KAFKA_TIMESTAMP_NOT_AVAILABLE && timestamp >= 0) timestamp_ms_ = timestamp;
}

MaybeError Session::MarkMessage(const Message& message, std::string_view metadata) {
  message.claim_->Mark(message.offset() + 1);
  if (metadata.empty()) return std::nullopt;
  message.claim_->SetMetadata(metadata);
  PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_t* p = rd_kafka_topic_partition_list_add(
      list.get(), rd_kafka_topic_name(Raw(message.raw_.get())->rkt), message.partition());
  p->offset = message.offset() + 1;
  // Freed with the list.
  p->metadata = std::malloc(metadata.size());
  if (p->metadata == nullptr) return Error{"mark message: out of memory"};
  std::memcpy(p->metadata, metadata.data(), metadata.size());
  p->metadata_size = metadata.size();
  rd_kafka_resp_err_t err = rd_kafka_offsets_store(client_->rk(), list.get());
  if (p->err != RD_KAFKA_RESP_ERR_NO_ERROR) return ErrorOf(p->err);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return ErrorOf(err);
  return std::nullopt;
}

void Session::MarkMessages(const Message& last, uint64_t messages) {
  last.claim_->Mark(last.offset() + 1, messages);
}

Claim::Claim(std::unique_ptr<detail::ClaimState> state) : state_(std::move(state)) {}
Claim::~Claim() = default;
const std::string& Claim::topic() const { return state_->topic(); }
int32_t Claim::partition() const { return state_->partition(); }
std::optional<Message> Claim::Next() { return state_->Next(std::nullopt); }
std::optional<Message> Claim::Next(std::chrono::steady_clock::time_point deadline) {
  return state_->Next(deadline);
}
bool Session::Claimed(std::string_view topic, int32_t partition) const {
  return std::find(claimed_.begin(), claimed_.end(),
                   std::pair<std::string, int32_t>(std::string(topic), partition)) !=
         claimed_.end();
}

bool Claim::ended() const { return state_->closing(); }
const std::string& Claim::committed_metadata() const { return state_->committed_metadata(); }
MaybeError Claim::Record(std::string_view metadata) { return state_->Record(metadata); }

ConsumerGroup::ConsumerGroup(Client& client, std::vector<std::string> topics)
    : client_(&client), topics_(std::move(topics)) {}
ConsumerGroup::ConsumerGroup(ConsumerGroup&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)),
      topics_(std::move(other.topics_)),
      rejoin_(other.rejoin_),
      closed_(other.closed_) {}
ConsumerGroup& ConsumerGroup::operator=(ConsumerGroup&& other) noexcept {
  std::swap(client_, other.client_);
  std::swap(topics_, other.topics_);
  std::swap(rejoin_, other.rejoin_);
  std::swap(closed_, other.closed_);
  return *this;
}
ConsumerGroup::~ConsumerGroup() { (void)Close(); }

Result<ConsumerGroup> ConsumerGroup::Create(Client& client,
                                            const std::vector<std::string>& topics) {
  detail::ClientState& state = *client.state_;
  rd_kafka_t* rk = state.rk();
  if (rd_kafka_resp_err_t err = rd_kafka_poll_set_consumer(rk)) return ErrorOf(err);
  state.consumer_queue.reset(rd_kafka_queue_get_consumer(rk));
  if (rd_kafka_queue_t* queue = state.consumer_queue.get()) {
    state.control.SetWaker([queue] { rd_kafka_queue_yield(queue); });
  }
  if (auto error = detail::Subscribe(rk, topics); !error.ok()) return *error;
  return ConsumerGroup(client, topics);
}

MaybeError ConsumerGroup::Consume(const std::vector<std::string>& topics, GroupHandler& handler) {
  detail::ClientState& state = *client_->state_;
  if (state.control.stopping()) return std::nullopt;
  rd_kafka_t* rk = state.rk();
  if (rejoin_) {
    // Leaving the group hands the partitions that the abandoned session could not consume to
    // the other members; subscribing again joins as a new member.
    (void)rd_kafka_unsubscribe(rk);
    topics_.clear();
    rejoin_ = false;
  }
  if (topics != topics_) {
    if (auto error = detail::Subscribe(rk, topics); !error.ok()) return error;
    topics_ = topics;
  }
  // A session starts from fresh metadata, and not at all while a topic is unknown: the call
  // then fails, and the caller's next call asks again (which also lets librdkafka see a topic
  // that has been created since).
  if (auto error = detail::FetchMetadata(state, topics, state.metadata_tries); !error.ok()) {
    if (state.control.stopping()) return std::nullopt;
    state.control.SetState(ConsumerState::kJoining, error->text);
    return error;
  }
  detail::ConsumeRun run(state, handler);
  struct Activation {
    detail::ClientState& state;
    ~Activation() { state.active = nullptr; }
  } activation{state};
  state.active = &run;

  // The rebalance and commit callbacks run inside this poll. Between sessions, and while one
  // lasts, the consumer queue carries only rebalances, commit results and errors: messages
  // wait in the partition queues. A stop wakes the poll at once.
  constexpr int kPollMs = 500;
  MaybeError early_error;
  while (!run.ended()) {
    if (state.control.stopping()) {
      run.Stop();
      break;
    }
    MessagePtr event(rd_kafka_consumer_poll(rk, kPollMs));
    if (run.ended()) break;
    // A broker that refused TLS or the login is a connect failure, retried by librdkafka, not
    // an error of the consume call.
    if (event && event->err != RD_KAFKA_RESP_ERR_NO_ERROR &&
        detail::NoteRefusal(state, event->err, rd_kafka_message_errstr(event.get()))) {
      continue;
    }
    if (event && event->err != RD_KAFKA_RESP_ERR_NO_ERROR && !run.started()) {
      early_error = Error{rd_kafka_message_errstr(event.get())};
      break;
    }
  }
  if (run.abandoned()) rejoin_ = true;
  if (std::exception_ptr fault = run.TakeFault()) std::rethrow_exception(fault);
  // A lookup cut short by the stop is no failure to report.
  if (state.control.stopping()) return std::nullopt;
  MaybeError error = !early_error.ok() ? std::move(early_error) : run.TakeError();
  if (!error.ok()) state.control.SetState(ConsumerState::kJoining, error->text);
  return error;
}

MaybeError ConsumerGroup::Close() {
  if (client_ == nullptr || closed_) return std::nullopt;
  closed_ = true;
  detail::ClientState& state = *client_->state_;
  rd_kafka_t* rk = state.rk();
  QueuePtr queue(rd_kafka_queue_new(rk));
  ErrorPtr error(rd_kafka_consumer_close_queue(rk, queue.get()));
  if (error) return Error{std::string("leave group: ") + rd_kafka_error_string(error.get())};
  // The revocation that leaving brings is served here, by the rebalance callback.
  const Clock::time_point deadline = Clock::now() + state.close_timeout;
  while (!rd_kafka_consumer_closed(rk)) {
    if (Clock::now() >= deadline) return Error{"leave group: no answer from the coordinator"};
    rd_kafka_queue_poll_callback(queue.get(), std::min(100, MillisLeft(deadline)));
  }
  return std::nullopt;
}

}  // namespace platform::kafka
