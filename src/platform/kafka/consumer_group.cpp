#include "platform/kafka/consumer_group.hpp"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace platform::kafka {
namespace detail {

// The state of one Consume call while it runs: the handler, the session's claims and their
// threads. Lives on the consumer task's stack; the rebalance callback reaches it through
// GroupState, and only from inside rd_kafka_consumer_poll on that same thread.
class ConsumeRun {
 public:
  ConsumeRun(rd_kafka_t* rk, GroupHandler& handler, int final_commit_tries)
      : rk_(rk), handler_(handler), session_(rk), final_commit_tries_(final_commit_tries) {}

  ~ConsumeRun() {
    // A run only ends with live claims if the consume call itself unwinds; close them so that
    // the threads can be joined.
    if (started_) End();
  }

  bool started() const { return started_; }
  bool ended() const { return ended_; }
  std::optional<Error> TakeError() { return std::exchange(error_, std::nullopt); }

  void Start(rd_kafka_topic_partition_list_t* partitions) {
    if (started_) End();  // an eager protocol revokes first; never seen, but keep it sound
    for (int i = 0; i < partitions->cnt; ++i) {
      const rd_kafka_topic_partition_t& p = partitions->elems[i];
      QueuePtr queue(rd_kafka_queue_get_partition(rk_, p.topic, p.partition));
      // Detach the partition's queue from the consumer queue before fetching starts, so its
      // messages wait for this partition's own thread (librdkafka keeps an application's
      // forwarding choice when it starts the fetcher).
      rd_kafka_queue_forward(queue.get(), nullptr);
      claims_.push_back(std::make_unique<Claim>(std::move(queue), p.topic, p.partition));
    }
    if (rd_kafka_resp_err_t err = rd_kafka_assign(rk_, partitions)) {
      Abandon(ErrorOf(err));
      return;
    }
    if (auto error = handler_.Setup(session_)) {
      Abandon(std::move(error));
      return;
    }
    threads_.reserve(claims_.size());
    for (auto& claim : claims_) {
      Claim* c = claim.get();
      threads_.emplace_back([this, c] { (void)handler_.ConsumeClaim(session_, *c); });
    }
    started_ = true;
  }

  // Ends the session: every ConsumeClaim finishes what was handed to it and returns, Cleanup
  // runs, the marks are committed (unless the partitions are already lost to another member)
  // and the partitions are given back.
  void End() {
    for (auto& claim : claims_) claim->Close();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    if (started_) {
      if (auto error = handler_.Cleanup(session_)) error_ = std::move(error);
    }
    if (!rd_kafka_assignment_lost(rk_)) {
      for (int attempt = 0; attempt < final_commit_tries_; ++attempt) {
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
  void Abandon(std::optional<Error> error) {
    rd_kafka_assign(rk_, nullptr);
    claims_.clear();
    error_ = std::move(error);
    ended_ = true;
  }

  rd_kafka_t* rk_;
  GroupHandler& handler_;
  Session session_;
  int final_commit_tries_;
  std::vector<std::unique_ptr<Claim>> claims_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool ended_ = false;
  std::optional<Error> error_;
};

// The rebalance callback's opaque: which consume call, if any, is running.
class GroupState {
 public:
  explicit GroupState(const ClientOptions& options)
      : final_commit_tries(options.final_commit_tries),
        metadata_tries(options.metadata_tries),
        metadata_timeout(options.metadata_timeout),
        metadata_backoff(options.metadata_backoff) {}
  const int final_commit_tries;
  const int metadata_tries;
  const std::chrono::milliseconds metadata_timeout;
  const std::chrono::milliseconds metadata_backoff;
  ConsumeRun* active = nullptr;
};

// Requests the metadata of all topics, up to `state.metadata_tries` times. With `topics`, a
// try succeeds only when the answer knows every one of them. Gives the last try's error.
std::optional<Error> FetchMetadata(rd_kafka_t* rk, const GroupState& state,
                                   const std::vector<std::string>& topics) {
  Error error{rd_kafka_err2str(RD_KAFKA_RESP_ERR__TRANSPORT)};
  for (int attempt = 0; attempt < state.metadata_tries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(state.metadata_backoff);
    const rd_kafka_metadata_t* raw = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, /*all_topics=*/1, nullptr, &raw,
                                                static_cast<int>(state.metadata_timeout.count()));
    MetadataPtr metadata(raw);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      error = ErrorOf(err);
      continue;
    }
    std::optional<Error> missing;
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

namespace {

// Called by librdkafka from rd_kafka_consumer_poll (or while the handle closes), always on the
// consumer task's thread.
void Rebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
               void* opaque) {
  auto* state = static_cast<GroupState*>(opaque);
  ConsumeRun* run = state->active;
  if (run == nullptr) {
    // No consume call runs (the group is closing): nobody would consume, so take nothing.
    rd_kafka_assign(rk, nullptr);
    return;
  }
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    run->Start(parts);
  } else {
    run->End();
  }
}

void DropLog(const rd_kafka_t*, int, const char*, const char*) {}
void DropError(rd_kafka_t*, int, const char*, void*) {}

std::string JoinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const auto& b : brokers) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

std::optional<Error> Set(rd_kafka_conf_t* conf, const std::string& name, const std::string& value) {
  char errstr[512];
  if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr) !=
      RD_KAFKA_CONF_OK) {
    return Error{errstr};
  }
  return std::nullopt;
}

}  // namespace
}  // namespace detail

Client::Client(std::unique_ptr<detail::GroupState> state, HandlePtr handle)
    : state_(std::move(state)), handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::variant<Client, Error> Client::Connect(const ClientOptions& options) {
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
  auto state = std::make_unique<detail::GroupState>(options);
  rd_kafka_conf_set_rebalance_cb(conf.get(), detail::Rebalance);
  rd_kafka_conf_set_opaque(conf.get(), state.get());

  char errstr[512];
  HandlePtr handle(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
  if (!handle) return Error{errstr};
  (void)conf.release();  // owned by the handle from here on

  // librdkafka connects lazily; ask for the cluster's metadata so that a cluster nobody can
  // reach shows at once.
  if (auto error = detail::FetchMetadata(handle.get(), *state, {})) return *error;
  return Client(std::move(state), std::move(handle));
}

std::optional<Error> Session::MarkMessage(const rd_kafka_message_t& message,
                                          std::string_view metadata) {
  PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_t* p = rd_kafka_topic_partition_list_add(
      list.get(), rd_kafka_topic_name(message.rkt), message.partition);
  p->offset = message.offset + 1;
  if (!metadata.empty()) {
    // Freed with the list.
    p->metadata = std::malloc(metadata.size());
    std::memcpy(p->metadata, metadata.data(), metadata.size());
    p->metadata_size = metadata.size();
  }
  rd_kafka_resp_err_t err = rd_kafka_offsets_store(rk_, list.get());
  if (p->err != RD_KAFKA_RESP_ERR_NO_ERROR) return ErrorOf(p->err);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return ErrorOf(err);
  return std::nullopt;
}

namespace {
// How long Next waits for the queue before it looks at the closing flag again (Close also
// wakes it at once).
constexpr int kWaitSliceMs = 100;
// Messages taken from the partition queue per lock; they wait in the claim in order.
constexpr int kBatchSize = 64;
}  // namespace

Claim::Claim(QueuePtr queue, std::string topic, int32_t partition)
    : queue_(std::move(queue)), topic_(std::move(topic)), partition_(partition) {
  batch_.reserve(kBatchSize);
}

Claim::~Claim() = default;

void Claim::Close() {
  closing_.store(true, std::memory_order_release);
  rd_kafka_queue_yield(queue_.get());
}

MessagePtr Claim::Next() {
  for (;;) {
    while (next_ < batch_.size()) {
      MessagePtr message = std::move(batch_[next_++]);
      if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) return message;
      // A fetch error of this partition: librdkafka retries by itself.
    }
    batch_.clear();
    next_ = 0;
    const bool closing = closing_.load(std::memory_order_acquire);
    // Once closed, take only what is already queued; librdkafka drops whatever the rebalance
    // made outdated, and the next owner fetches it again from the committed offset.
    rd_kafka_message_t* first = rd_kafka_consume_queue(queue_.get(), closing ? 0 : kWaitSliceMs);
    if (first == nullptr) {
      if (closing) return nullptr;
      continue;
    }
    batch_.emplace_back(first);
    rd_kafka_message_t* more[kBatchSize - 1];
    ssize_t count = rd_kafka_consume_batch_queue(queue_.get(), 0, more, std::size(more));
    for (ssize_t i = 0; i < count; ++i) batch_.emplace_back(more[i]);
  }
}

ConsumerGroup::ConsumerGroup(Client& client, std::vector<std::string> topics)
    : client_(&client), topics_(std::move(topics)) {}
ConsumerGroup::ConsumerGroup(ConsumerGroup&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)), topics_(std::move(other.topics_)) {}
ConsumerGroup& ConsumerGroup::operator=(ConsumerGroup&& other) noexcept {
  std::swap(client_, other.client_);
  std::swap(topics_, other.topics_);
  return *this;
}
ConsumerGroup::~ConsumerGroup() {
  if (client_ != nullptr) rd_kafka_consumer_close(client_->handle());
}

namespace {
std::optional<Error> Subscribe(rd_kafka_t* rk, const std::vector<std::string>& topics) {
  PartitionListPtr list(rd_kafka_topic_partition_list_new(static_cast<int>(topics.size())));
  for (const auto& t : topics) {
    rd_kafka_topic_partition_list_add(list.get(), t.c_str(), RD_KAFKA_PARTITION_UA);
  }
  if (rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, list.get())) return ErrorOf(err);
  return std::nullopt;
}
}  // namespace

std::variant<ConsumerGroup, Error> ConsumerGroup::Create(Client& client,
                                                         const std::vector<std::string>& topics) {
  if (rd_kafka_resp_err_t err = rd_kafka_poll_set_consumer(client.handle())) return ErrorOf(err);
  if (auto error = Subscribe(client.handle(), topics)) return *error;
  return ConsumerGroup(client, topics);
}

std::optional<Error> ConsumerGroup::Consume(const std::vector<std::string>& topics,
                                            GroupHandler& handler) {
  rd_kafka_t* rk = client_->handle();
  if (topics != topics_) {
    if (auto error = Subscribe(rk, topics)) return error;
    topics_ = topics;
  }
  detail::GroupState& state = *client_->state_;
  // A session starts from fresh metadata, and not at all while a topic is unknown: the call
  // then fails, and the caller's next call asks again (which also lets librdkafka see a topic
  // that has been created since).
  if (auto error = detail::FetchMetadata(rk, state, topics)) return error;
  detail::ConsumeRun run(rk, handler, state.final_commit_tries);
  struct Activation {
    detail::GroupState& state;
    ~Activation() { state.active = nullptr; }
  } activation{state};
  state.active = &run;

  // The rebalance callback runs inside this poll. Between sessions, and while one lasts, the
  // consumer queue carries only rebalances and errors: messages wait in the partition queues.
  constexpr int kPollMs = 500;
  while (!run.ended()) {
    MessagePtr event(rd_kafka_consumer_poll(rk, kPollMs));
    if (run.ended()) break;
    if (event && event->err != RD_KAFKA_RESP_ERR_NO_ERROR && !run.started()) {
      return Error{rd_kafka_message_errstr(event.get())};
    }
  }
  return run.TakeError();
}

std::string_view Value(const rd_kafka_message_t& message) {
  if (message.payload == nullptr) return {};
  return {static_cast<const char*>(message.payload), message.len};
}

}  // namespace platform::kafka
