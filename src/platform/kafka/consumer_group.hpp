#pragma once
// A Kafka consumer-group client on librdkafka, shaped as sessions with one task per partition.
//
// Client::Connect makes a librdkafka consumer handle and proves that a seed broker answers;
// ConsumerGroup subscribes it to topics; each ConsumerGroup::Consume call runs one group
// session: it waits for the coordinator to assign partitions (eager protocol), calls the
// handler's Setup, runs ConsumeClaim for every assigned partition in a thread of its own, and
// when the partitions are revoked it lets every ConsumeClaim return, calls Cleanup, commits the
// marked offsets and gives the partitions back. Messages of one partition reach ConsumeClaim in
// offset order; partitions are processed concurrently.
//
// Thread safety: Client and ConsumerGroup belong to the one thread that calls Consume (the
// consumer task). Session::MarkMessage may be called from any ConsumeClaim thread. A Claim
// belongs to the thread running its ConsumeClaim.

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/kafka/handles.hpp"

namespace platform::kafka {

// One librdkafka configuration property.
struct Property {
  std::string name;
  std::string value;
};

// What becomes of librdkafka's own log lines and of the errors it reports through its error
// callback (broker connection failures and the like).
enum class Diagnostics {
  kLibraryDefault,  // librdkafka's defaults: log lines on standard error
  kSilent,          // dropped; the program never sees them
};

struct ClientOptions {
  std::vector<std::string> brokers;  // seed brokers, host:port each
  std::string group_id;
  std::vector<Property> properties;  // set in order on top of librdkafka's defaults
  Diagnostics diagnostics = Diagnostics::kLibraryDefault;
  // Metadata requests for all topics (Connect's proof that the cluster answers, and the start
  // of every Consume call), tried up to `metadata_tries` times, each waiting at most
  // `metadata_timeout`, `metadata_backoff` apart.
  int metadata_tries = 1;
  std::chrono::milliseconds metadata_timeout{5000};
  std::chrono::milliseconds metadata_backoff{250};
  // Synchronous commit of the marked offsets at the end of a session: tries before giving up.
  int final_commit_tries = 1;
};

namespace detail {
class GroupState;
}

// A librdkafka consumer handle whose seed brokers have answered a metadata request.
class Client {
 public:
  // Creates the handle and requests the metadata of all topics. Fails when the broker list is
  // empty, a property is refused, or no seed broker answered within the tries.
  static std::variant<Client, Error> Connect(const ClientOptions& options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  rd_kafka_t* handle() const { return handle_.get(); }

 private:
  Client(std::unique_ptr<detail::GroupState> state, HandlePtr handle);
  friend class ConsumerGroup;

  // Declared before handle_ so that it outlives the handle, whose destruction may still call
  // the rebalance callback that points at it.
  std::unique_ptr<detail::GroupState> state_;
  HandlePtr handle_;
};

// The marks of one group session. MarkMessage is safe from any ConsumeClaim thread.
class Session {
 public:
  explicit Session(rd_kafka_t* rk) : rk_(rk) {}

  // Records message.offset + 1 as the partition's next offset to commit; the background
  // auto-commit and the session's final commit send it. Gives librdkafka's error for this
  // partition (for example when the partition is no longer assigned).
  std::optional<Error> MarkMessage(const rd_kafka_message_t& message, std::string_view metadata);

 private:
  rd_kafka_t* rk_;
};

// One claimed partition: its messages in offset order, until the session ends.
class Claim {
 public:
  Claim(QueuePtr queue, std::string topic, int32_t partition);
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  const std::string& topic() const { return topic_; }
  int32_t partition() const { return partition_; }

  // The next message of the partition, blocking until one arrives. Empty once the claim is
  // closed and every message already handed to it has been taken. Error events of the
  // partition (fetch errors) are handled inside the client and never returned.
  MessagePtr Next();

  // Closes the claim: Next drains what it holds and then returns empty. Any thread.
  void Close();

 private:
  QueuePtr queue_;
  std::string topic_;
  int32_t partition_;
  std::atomic<bool> closing_{false};
  std::vector<MessagePtr> batch_;  // taken from the queue; those from next_ on not handed out
  size_t next_ = 0;
};

// What a consume call runs. A fresh handler may be passed to every Consume call.
class GroupHandler {
 public:
  virtual ~GroupHandler() = default;
  // After the partitions are claimed, before any message is handed out.
  virtual std::optional<Error> Setup(Session& session) = 0;
  // After every ConsumeClaim of the session has returned.
  virtual std::optional<Error> Cleanup(Session& session) = 0;
  // In a thread of its own per claimed partition; should return once claim.Next() is empty.
  virtual std::optional<Error> ConsumeClaim(Session& session, Claim& claim) = 0;
};

class ConsumerGroup {
 public:
  // Routes the client's events to its consumer queue and subscribes to `topics`.
  static std::variant<ConsumerGroup, Error> Create(Client& client,
                                                   const std::vector<std::string>& topics);

  ConsumerGroup(ConsumerGroup&&) noexcept;
  ConsumerGroup& operator=(ConsumerGroup&&) noexcept;
  // Leaves the group (rd_kafka_consumer_close).
  ~ConsumerGroup();

  // Runs one group session with `handler` and returns when it has ended (no error), or returns
  // the first error that the client reports before the session starts (topic not found, join
  // refused, ...). Errors inside a session are left to the client. Subscribes anew when
  // `topics` differ from the current subscription.
  std::optional<Error> Consume(const std::vector<std::string>& topics, GroupHandler& handler);

 private:
  ConsumerGroup(Client& client, std::vector<std::string> topics);

  Client* client_;
  std::vector<std::string> topics_;
};

// A message's value as text, byte for byte; an absent value gives the empty text.
std::string_view Value(const rd_kafka_message_t& message);

}  // namespace platform::kafka
