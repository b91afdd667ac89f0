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
// A claimed partition that has no committed offset for the group starts at its newest offset,
// and that start is committed at once, so that whichever member claims the partition next
// resumes there rather than at a newer end: what is produced between two owners is never
// skipped.
//
// Faults: a fault inside the client's callbacks (a partition thread that cannot be started,
// for example) never unwinds through librdkafka; the session is ended and Consume raises it
// on the calling thread.
//
// Thread safety: Client and ConsumerGroup belong to the one thread that calls Consume (the
// consumer task). Session::MarkMessage may be called from any ConsumeClaim thread. A Claim and
// the Messages it hands out belong to the thread running its ConsumeClaim.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace platform::kafka {

using base::Error;
using base::MaybeError;
using base::Result;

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
  // Committed-offset and end-offset lookups when partitions are claimed: the time each may take.
  std::chrono::milliseconds offset_lookup_timeout{5000};
};

namespace detail {
class ClientState;
class ClaimState;
class ConsumeRun;
struct RawMessage;  // librdkafka's message, never completed outside the implementation
struct RawMessageRelease {
  void operator()(RawMessage* raw) const noexcept;
};
}  // namespace detail

// A consumer handle whose seed brokers have answered a metadata request.
class Client {
 public:
  // Creates the handle and requests the metadata of all topics. Fails when the broker list is
  // empty, a property is refused, or no seed broker answered within the tries.
  static Result<Client> Connect(const ClientOptions& options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

 private:
  explicit Client(std::unique_ptr<detail::ClientState> state);
  friend class ConsumerGroup;
  std::unique_ptr<detail::ClientState> state_;
};

// One message of a claimed partition: its value and what marking it needs.
class Message {
 public:
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;
  ~Message() = default;

  // The value, byte for byte; an absent value gives the empty text. Valid while the Message is.
  std::string_view value() const { return value_; }
  int32_t partition() const { return partition_; }
  int64_t offset() const { return offset_; }

 private:
  friend class detail::ClaimState;
  friend class Session;
  Message(detail::RawMessage* raw, detail::ClaimState* claim);
  std::unique_ptr<detail::RawMessage, detail::RawMessageRelease> raw_;
  detail::ClaimState* claim_;  // the claim that handed it out
  std::string_view value_;
  int32_t partition_ = 0;
  int64_t offset_ = 0;
};

// The marks of one group session. MarkMessage is safe from any ConsumeClaim thread.
class Session {
 public:
  // Records message.offset() + 1 as the partition's next offset to commit, if higher than the
  // one recorded before; the background auto-commit and the session's final commit send it.
  // With empty metadata the mark reaches librdkafka from the claim, once per batch of messages
  // (before the claim waits for more, and at the latest when the session ends); a partition lost
  // meanwhile drops it, and nothing is returned. With metadata it is stored at once, and the
  // client's error for this partition is returned (for example when the partition is no longer
  // assigned). REQUIRES: the session of `message` has not ended.
  MaybeError MarkMessage(const Message& message, std::string_view metadata);

 private:
  friend class detail::ConsumeRun;
  explicit Session(detail::ClientState& client) : client_(&client) {}
  detail::ClientState* client_;
};

// One claimed partition: its messages in offset order, until the session ends.
class Claim {
 public:
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  const std::string& topic() const;
  int32_t partition() const;

  // The next message of the partition, blocking until one arrives. Empty once the claim is
  // closed and every message already handed to it has been taken. Error events of the
  // partition (fetch errors) are handled inside the client and never returned.
  std::optional<Message> Next();

 private:
  friend class detail::ConsumeRun;
  explicit Claim(std::unique_ptr<detail::ClaimState> state);
  std::unique_ptr<detail::ClaimState> state_;
};

// What a consume call runs. A fresh handler may be passed to every Consume call.
class GroupHandler {
 public:
  virtual ~GroupHandler() = default;
  // After the partitions are claimed, before any message is handed out.
  virtual MaybeError Setup(Session& session) = 0;
  // After every ConsumeClaim of the session has returned.
  virtual MaybeError Cleanup(Session& session) = 0;
  // In a thread of its own per claimed partition; should return once claim.Next() is empty.
  virtual MaybeError ConsumeClaim(Session& session, Claim& claim) = 0;
};

class ConsumerGroup {
 public:
  // Routes the client's events to its consumer queue and subscribes to `topics`.
  static Result<ConsumerGroup> Create(Client& client, const std::vector<std::string>& topics);

  ConsumerGroup(ConsumerGroup&&) noexcept;
  ConsumerGroup& operator=(ConsumerGroup&&) noexcept;
  // Leaves the group.
  ~ConsumerGroup();

  // Runs one group session with `handler` and returns when it has ended (no error), or returns
  // the first error that the client reports before the session starts (topic not found, join
  // refused, ...). Errors inside a session are left to the client. Subscribes anew when
  // `topics` differ from the current subscription. A session that could not start after its
  // partitions were assigned leaves the group, so that they pass to the other members; the
  // next call joins again. A fault raised while the session ran (a ThreadStartError, for
  // example) ends the session and is rethrown here.
  MaybeError Consume(const std::vector<std::string>& topics, GroupHandler& handler);

 private:
  ConsumerGroup(Client& client, std::vector<std::string> topics);

  Client* client_;
  std::vector<std::string> topics_;
  bool rejoin_ = false;  // the last session was abandoned: leave and join again first
};

}  // namespace platform::kafka
