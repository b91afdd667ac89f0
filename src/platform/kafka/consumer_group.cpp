#include "platform/kafka/consumer_group.hpp"

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "platform/fault/fault.hpp"

namespace platform::kafka {
namespace {

// Owning handles for librdkafka's C objects: no caller ever calls a *_destroy function.
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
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

using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
using HandlePtr = std::unique_ptr<rd_kafka_t, HandleDeleter>;
using QueuePtr = std::unique_ptr<rd_kafka_queue_t, QueueDeleter>;
using MessagePtr = std::unique_ptr<rd_kafka_message_t, MessageDeleter>;
using PartitionListPtr = std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListDeleter>;
using MetadataPtr = std::unique_ptr<const rd_kafka_metadata_t, MetadataDeleter>;

Error ErrorOf(rd_kafka_resp_err_t err) { return Error{rd_kafka_err2str(err)}; }

rd_kafka_message_t* Raw(detail::RawMessage* raw) {
  return reinterpret_cast<rd_kafka_message_t*>(raw);
}

}  // namespace

namespace detail {

void RawMessageRelease::operator()(RawMessage* raw) const noexcept {
  rd_kafka_message_destroy(Raw(raw));
}

// The handle and what its callbacks reach through the opaque pointer. The fields above handle_
// outlive it: its destruction may still call the rebalance callback.
class ClientState {
 public:
  explicit ClientState(const ClientOptions& options)
      : final_commit_tries(options.final_commit_tries),
        metadata_tries(options.metadata_tries),
        metadata_timeout(options.metadata_timeout),
        metadata_backoff(options.metadata_backoff),
        offset_lookup_timeout(options.offset_lookup_timeout) {}
  const int final_commit_tries;
  const int metadata_tries;
  const std::chrono::milliseconds metadata_timeout;
  const std::chrono::milliseconds metadata_backoff;
  const std::chrono::milliseconds offset_lookup_timeout;
  ConsumeRun* active = nullptr;  // the consume call that runs, if any (consumer thread only)
  HandlePtr handle;

  rd_kafka_t* rk() const { return handle.get(); }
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
  ClaimState(rd_kafka_t* rk, QueuePtr queue, std::string topic, int32_t partition)
      : rk_(rk), queue_(std::move(queue)), topic_(std::move(topic)), partition_(partition) {
    batch_.reserve(kBatchSize);
  }

  const std::string& topic() const { return topic_; }
  int32_t partition() const { return partition_; }

  // Any thread: Next drains what is already queued and then gives nothing.
  void Close() noexcept {
    closing_.store(true, std::memory_order_release);
    rd_kafka_queue_yield(queue_.get());
  }

  // Any thread: records `next_offset` as the partition's next offset to store, if higher.
  void Mark(int64_t next_offset) noexcept {
    int64_t seen = marked_.load(std::memory_order_relaxed);
    while (next_offset > seen &&
           !marked_.compare_exchange_weak(seen, next_offset, std::memory_order_relaxed)) {
    }
  }

  // Stores the latest mark in librdkafka when it is newer than the last one stored. Called by
  // the claim's thread, or by the consumer thread once the claim's thread has been joined.
  void StoreMark() noexcept {
    const int64_t next_offset = marked_.load(std::memory_order_relaxed);
    if (next_offset <= stored_) return;
    stored_ = next_offset;
    PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), partition_)->offset = next_offset;
    // A store that fails (the partition was just lost to another member) leaves the messages to
    // the next owner, as at-least-once allows.
    (void)rd_kafka_offsets_store(rk_, list.get());
  }

  std::optional<Message> Next() {
    for (;;) {
      while (next_ < batch_.size()) {
        MessagePtr message = std::move(batch_[next_++]);
        if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
          return Message(reinterpret_cast<RawMessage*>(message.release()), this);
        }
        // A fetch error of this partition: librdkafka retries by itself.
      }
      batch_.clear();
      next_ = 0;
      StoreMark();
      const bool closing = closing_.load(std::memory_order_acquire);
      // Once closed, take only what is already queued; librdkafka drops whatever the rebalance
      // made outdated, and the next owner fetches it again from the committed offset.
      rd_kafka_message_t* first = rd_kafka_consume_queue(queue_.get(), closing ? 0 : kWaitSliceMs);
      if (first == nullptr) {
        if (closing) return std::nullopt;
        continue;
      }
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
  // Messages taken from the partition queue per lock; they wait in the claim in order.
  static constexpr int kBatchSize = 64;
  static constexpr int64_t kNoMark = -1;

  rd_kafka_t* rk_;
  QueuePtr queue_;
  std::string topic_;
  int32_t partition_;
  std::atomic<bool> closing_{false};
  std::atomic<int64_t> marked_{kNoMark};
  int64_t stored_ = kNoMark;
  std::vector<MessagePtr> batch_;  // taken from the queue; those from next_ on not handed out
  size_t next_ = 0;
};

// The state of one Consume call while it runs: the handler, the session's claims and their
// threads. Lives on the consumer task's stack; the rebalance callback reaches it through
// ClientState, and only from inside rd_kafka_consumer_poll on that same thread.
class ConsumeRun {
 public:
  ConsumeRun(ClientState& client, GroupHandler& handler)
      : client_(client), rk_(client.rk()), handler_(handler), session_(client) {}

  ~ConsumeRun() {
    // A run only ends with live claims if the consume call itself unwinds; close them so that
    // the threads can be joined.
    if (started_) End();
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
        End();
      }
    } catch (...) {
      fault_ = std::current_exception();
      Abandon(std::nullopt);
    }
  }

  // Ends the session: every ConsumeClaim finishes what was handed to it and returns, Cleanup
  // runs, the marks are committed (unless the partitions are already lost to another member)
  // and the partitions are given back.
  void End() noexcept {
    StopThreads();
    if (started_) {
      try {
        if (auto error = handler_.Cleanup(session_)) error_ = std::move(error);
      } catch (...) {
        if (!fault_) fault_ = std::current_exception();
      }
    }
    if (!rd_kafka_assignment_lost(rk_)) {
      for (int attempt = 0; attempt < client_.final_commit_tries; ++attempt) {
        rd_kafka_resp_err_t err = rd_kafka_commit(rk_, nullptr, /*async=*/0);
        if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR__NO_OFFSET) break;
      }
    }
    rd_kafka_assign(rk_, nullptr);
    claims_.clear();
    started_ = false;
    ended_ = true;
  }

 private:
  void Start(rd_kafka_topic_partition_list_t* partitions) {
    if (started_) End();  // an eager protocol revokes first; never seen, but keep it sound
    ended_ = false;
    for (int i = 0; i < partitions->cnt; ++i) {
      const rd_kafka_topic_partition_t& p = partitions->elems[i];
      QueuePtr queue(rd_kafka_queue_get_partition(rk_, p.topic, p.partition));
      // Detach the partition's queue from the consumer queue before fetching starts, so its
      // messages wait for this partition's own thread (librdkafka keeps an application's
      // forwarding choice when it starts the fetcher).
      rd_kafka_queue_forward(queue.get(), nullptr);
      claims_.push_back(std::unique_ptr<Claim>(
          new Claim(std::make_unique<ClaimState>(rk_, std::move(queue), p.topic, p.partition))));
    }
    PartitionListPtr starts(rd_kafka_topic_partition_list_copy(partitions));
    PartitionListPtr fresh = ResolveStarts(starts.get());
    if (rd_kafka_resp_err_t err = rd_kafka_assign(rk_, starts.get())) {
      Abandon(ErrorOf(err));
      return;
    }
    // Commit the start of every partition the group never committed, at once, and store it so
    // that the auto-commit tries again on each tick until the group has it: its next owner
    // then resumes here.
    if (fresh->cnt > 0) {
      (void)rd_kafka_offsets_store(rk_, fresh.get());
      (void)rd_kafka_commit(rk_, fresh.get(), /*async=*/1);
    }
    if (auto error = handler_.Setup(session_)) {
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

  // Fills in the committed offset of every partition of `starts`; a partition without one gets
  // its newest offset instead, and is listed in the result. A failed lookup leaves the
  // partition to librdkafka's own reset.
  PartitionListPtr ResolveStarts(rd_kafka_topic_partition_list_t* starts) {
    PartitionListPtr fresh(rd_kafka_topic_partition_list_new(starts->cnt));
    const int timeout = static_cast<int>(client_.offset_lookup_timeout.count());
    if (rd_kafka_committed(rk_, starts, timeout) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      for (int i = 0; i < starts->cnt; ++i) starts->elems[i].offset = RD_KAFKA_OFFSET_INVALID;
      return fresh;
    }
    for (int i = 0; i < starts->cnt; ++i) {
      rd_kafka_topic_partition_t& p = starts->elems[i];
      if (p.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        p.offset = RD_KAFKA_OFFSET_INVALID;
        continue;
      }
      if (p.offset >= 0) continue;
      int64_t low = 0, high = 0;
      if (rd_kafka_query_watermark_offsets(rk_, p.topic, p.partition, &low, &high, timeout) !=
          RD_KAFKA_RESP_ERR_NO_ERROR) {
        p.offset = RD_KAFKA_OFFSET_INVALID;
        continue;
      }
      p.offset = high;
      rd_kafka_topic_partition_list_add(fresh.get(), p.topic, p.partition)->offset = high;
    }
    return fresh;
  }

  void StopThreads() noexcept {
    for (auto& claim : claims_) claim->state_->Close();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // Marks made after a claim's last Next (or by a ConsumeClaim that returned early).
    for (auto& claim : claims_) claim->state_->StoreMark();
  }

  // The assigned partitions cannot be consumed by this session: it ends, and the group is left
  // before the next join so that the coordinator hands them to a member that can.
  void Abandon(MaybeError error) noexcept {
    StopThreads();
    rd_kafka_assign(rk_, nullptr);
    claims_.clear();
    started_ = false;
    if (error) error_ = std::move(error);
    abandoned_ = true;
    ended_ = true;
  }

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

// Requests the metadata of all topics, up to `state.metadata_tries` times. With `topics`, a
// try succeeds only when the answer knows every one of them. Gives the last try's error.
MaybeError FetchMetadata(const ClientState& state, const std::vector<std::string>& topics) {
  Error error{rd_kafka_err2str(RD_KAFKA_RESP_ERR__TRANSPORT)};
  for (int attempt = 0; attempt < state.metadata_tries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(state.metadata_backoff);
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
    if (!missing) return std::nullopt;
    error = *missing;
  }
  return error;
}

// Called by librdkafka from rd_kafka_consumer_poll (or while the handle closes), always on the
// consumer task's thread.
void Rebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
               void* opaque) noexcept {
  auto* state = static_cast<ClientState*>(opaque);
  ConsumeRun* run = state->active;
  if (run == nullptr) {
    // No consume call runs (the group is closing): nobody would consume, so take nothing.
    rd_kafka_assign(rk, nullptr);
    return;
  }
  run->OnRebalance(err, parts);
}

void DropLog(const rd_kafka_t*, int, const char*, const char*) noexcept {}
void DropError(rd_kafka_t*, int, const char*, void*) noexcept {}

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

}  // namespace
}  // namespace detail

Client::Client(std::unique_ptr<detail::ClientState> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::Connect(const ClientOptions& options) {
  if (options.brokers.empty()) return Error{"no seed broker given"};
  ConfPtr conf(rd_kafka_conf_new());
  if (auto e = detail::Set(conf.get(), "bootstrap.servers", detail::JoinBrokers(options.brokers)))
    return *e;
  if (auto e = detail::Set(conf.get(), "group.id", options.group_id)) return *e;
  for (const Property& p : options.properties) {
    if (auto e = detail::Set(conf.get(), p.name, p.value)) return *e;
  }
  if (options.diagnostics == Diagnostics::kSilent) {
    rd_kafka_conf_set_log_cb(conf.get(), detail::DropLog);
    rd_kafka_conf_set_error_cb(conf.get(), detail::DropError);
  }
  auto state = std::make_unique<detail::ClientState>(options);
  rd_kafka_conf_set_rebalance_cb(conf.get(), detail::Rebalance);
  rd_kafka_conf_set_opaque(conf.get(), state.get());

  char errstr[512];
  state->handle.reset(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
  if (!state->handle) return Error{errstr};
  (void)conf.release();  // owned by the handle from here on

  // librdkafka connects lazily; ask for the cluster's metadata so that a cluster nobody can
  // reach shows at once.
  if (auto error = detail::FetchMetadata(*state, {})) return *error;
  return Client(std::move(state));
}

Message::Message(detail::RawMessage* raw, detail::ClaimState* claim) : raw_(raw), claim_(claim) {
  const rd_kafka_message_t* m = Raw(raw);
  if (m->payload != nullptr) value_ = {static_cast<const char*>(m->payload), m->len};
  partition_ = m->partition;
  offset_ = m->offset;
}

MaybeError Session::MarkMessage(const Message& message, std::string_view metadata) {
  if (metadata.empty() && message.claim_ != nullptr) {
    message.claim_->Mark(message.offset() + 1);
    return std::nullopt;
  }
  PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_t* p = rd_kafka_topic_partition_list_add(
      list.get(), rd_kafka_topic_name(Raw(message.raw_.get())->rkt), message.partition());
  p->offset = message.offset() + 1;
  if (!metadata.empty()) {
    // Freed with the list.
    p->metadata = std::malloc(metadata.size());
    std::memcpy(p->metadata, metadata.data(), metadata.size());
    p->metadata_size = metadata.size();
  }
  rd_kafka_resp_err_t err = rd_kafka_offsets_store(client_->rk(), list.get());
  if (p->err != RD_KAFKA_RESP_ERR_NO_ERROR) return ErrorOf(p->err);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return ErrorOf(err);
  return std::nullopt;
}

Claim::Claim(std::unique_ptr<detail::ClaimState> state) : state_(std::move(state)) {}
Claim::~Claim() = default;
const std::string& Claim::topic() const { return state_->topic(); }
int32_t Claim::partition() const { return state_->partition(); }
std::optional<Message> Claim::Next() { return state_->Next(); }

ConsumerGroup::ConsumerGroup(Client& client, std::vector<std::string> topics)
    : client_(&client), topics_(std::move(topics)) {}
ConsumerGroup::ConsumerGroup(ConsumerGroup&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)),
      topics_(std::move(other.topics_)),
      rejoin_(other.rejoin_) {}
ConsumerGroup& ConsumerGroup::operator=(ConsumerGroup&& other) noexcept {
  std::swap(client_, other.client_);
  std::swap(topics_, other.topics_);
  std::swap(rejoin_, other.rejoin_);
  return *this;
}
ConsumerGroup::~ConsumerGroup() {
  if (client_ != nullptr) rd_kafka_consumer_close(client_->state_->rk());
}

Result<ConsumerGroup> ConsumerGroup::Create(Client& client,
                                            const std::vector<std::string>& topics) {
  rd_kafka_t* rk = client.state_->rk();
  if (rd_kafka_resp_err_t err = rd_kafka_poll_set_consumer(rk)) return ErrorOf(err);
  if (auto error = detail::Subscribe(rk, topics)) return *error;
  return ConsumerGroup(client, topics);
}

MaybeError ConsumerGroup::Consume(const std::vector<std::string>& topics, GroupHandler& handler) {
  detail::ClientState& state = *client_->state_;
  rd_kafka_t* rk = state.rk();
  if (rejoin_) {
    // Leaving the group hands the partitions that the abandoned session could not consume to
    // the other members; subscribing again joins as a new member.
    (void)rd_kafka_unsubscribe(rk);
    topics_.clear();
    rejoin_ = false;
  }
  if (topics != topics_) {
    if (auto error = detail::Subscribe(rk, topics)) return error;
    topics_ = topics;
  }
  // A session starts from fresh metadata, and not at all while a topic is unknown: the call
  // then fails, and the caller's next call asks again (which also lets librdkafka see a topic
  // that has been created since).
  if (auto error = detail::FetchMetadata(state, topics)) return error;
  detail::ConsumeRun run(state, handler);
  struct Activation {
    detail::ClientState& state;
    ~Activation() { state.active = nullptr; }
  } activation{state};
  state.active = &run;

  // The rebalance callback runs inside this poll. Between sessions, and while one lasts, the
  // consumer queue carries only rebalances and errors: messages wait in the partition queues.
  constexpr int kPollMs = 500;
  MaybeError early_error;
  while (!run.ended()) {
    MessagePtr event(rd_kafka_consumer_poll(rk, kPollMs));
    if (run.ended()) break;
    if (event && event->err != RD_KAFKA_RESP_ERR_NO_ERROR && !run.started()) {
      early_error = Error{rd_kafka_message_errstr(event.get())};
      break;
    }
  }
  if (run.abandoned()) rejoin_ = true;
  if (std::exception_ptr fault = run.TakeFault()) std::rethrow_exception(fault);
  if (early_error) return early_error;
  return run.TakeError();
}

}  // namespace platform::kafka
