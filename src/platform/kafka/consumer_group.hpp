#pragma once
// A Kafka consumer-group client on librdkafka, shaped as sessions with one task per partition.
//
// Client::Create makes a librdkafka consumer handle and Client::Probe proves that a seed broker
// answers; ConsumerGroup subscribes it to topics; each ConsumerGroup::Consume call runs one
// group session: it waits for the coordinator to assign partitions (eager protocol), calls the
// handler's Setup, runs ConsumeClaim for every assigned partition in a thread of its own, and
// when the partitions are revoked it lets every ConsumeClaim finish the message in hand and
// return, calls Cleanup, commits the marked offsets and gives the partitions back. Messages of
// one partition reach ConsumeClaim in offset order; partitions are processed concurrently.
//
// Where a claimed partition starts:
//  - never committed for the group (and not held by this member in its last session): at its
//    newest offset, and that start is committed at once, so that whichever member claims the
//    partition next resumes there rather than at a newer end: what is produced between two
//    owners is never skipped;
//  - otherwise at the later of the group's committed offset and this member's own mark from
//    its last session, so that marks the coordinator refused (it refuses commits while the
//    group rebalances) are not processed again by the member that made them;
//  - a start outside the range the broker still holds (retention removed it, or the log was
//    cut back below it) moves to the earliest offset retained, and ClientOptions::
//    on_offset_reset is told; a fetch position that falls out of the range during a session
//    moves there too (librdkafka's reset, after the partition's fetch back-off).
//
// While a commit is refused because the group rebalances or this member is no longer in it,
// the claims hand out no further message: what would be processed then could not be committed
// and would be processed again by the partition's next owner. They go on after a commit is
// accepted again, or end with the session.
//
// Stopping: a Control (control.hpp) given in ClientOptions lets any thread stop the consumer;
// Consume then ends its session as a revocation does and returns, and ConsumerGroup::Close
// leaves the group. Messages fetched but not yet handed to ConsumeClaim are not processed.
//
// Faults: a fault inside the client's callbacks (a partition thread that cannot be started,
// for example) never unwinds through librdkafka; the session is ended and Consume raises it
// on the calling thread.
//
// Thread safety: Client and ConsumerGroup belong to the one thread that calls Consume (the
// consumer task). Session::MarkMessage may be called from any ConsumeClaim thread. A Claim and
// the Messages it hands out belong to the thread running its ConsumeClaim. The Control may be
// used from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/kafka/control.hpp"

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

// A partition whose start, or fetch position, lay outside the offsets the broker still holds,
// and where it went on instead: the earliest offset retained.
struct OffsetReset {
  std::string topic;
  int32_t partition = 0;
  int64_t from = 0;  // the offset no longer held (or beyond the end)
  int64_t to = 0;    // the earliest offset held
};

struct ClientOptions {
  std::vector<std::string> brokers;  // seed brokers, host:port each
  std::string group_id;
  std::vector<Property> properties;  // set in order on top of librdkafka's defaults
  Diagnostics diagnostics = Diagnostics::kLibraryDefault;
  // Stop and state of the consumer; must outlive the Client. Null: the client keeps a private
  // one (nobody can stop it).
  Control* control = nullptr;
  // Told of every OffsetReset: from the consumer thread when a partition is claimed, from the
  // partition's own thread when its fetch position fell out of range during a session.
  // Must not throw; may run in several threads at once.
  std::function<void(const OffsetReset&)> on_offset_reset;
  // Metadata requests for all topics (Probe's proof that the cluster answers, and the start of
  // every Consume call), tried up to `metadata_tries` times, each waiting at most
  // `metadata_timeout`, `metadata_backoff` apart.
  int metadata_tries = 1;
  std::chrono::milliseconds metadata_timeout{5000};
  std::chrono::milliseconds metadata_backoff{250};
  // Commit of the marked offsets at the end of a session: tries before giving up, and the time
  // all of them together may take.
  int final_commit_tries = 1;
  std::chrono::milliseconds final_commit_timeout{10000};
  // Committed-offset and watermark lookups when partitions are claimed: the time each may take,
  // and the tries (250 ms apart) before the consume call fails.
  std::chrono::milliseconds offset_lookup_timeout{5000};
  int offset_lookup_tries = 1;
  // Leaving the group (ConsumerGroup::Close): the longest wait for the coordinator.
  std::chrono::milliseconds close_timeout{10000};
  // How often a thread of the client's own asks the leaders of the assigned partitions for
  // their high watermarks (one request per leader, each waiting at most this long), for the
  // lag and the back-off figures of the Control.
  std::chrono::milliseconds watermark_interval{2000};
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

// A librdkafka consumer handle.
class Client {
 public:
  // Makes the handle; contacts no broker (librdkafka connects in the background). Fails when
  // the broker list is empty or a property is refused; the Control's state is then kFailed.
  static Result<Client> Create(const ClientOptions& options);
  // Create, then Probe with options.metadata_tries.
  static Result<Client> Connect(const ClientOptions& options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  // Sets the Control's state to kStopped when a stop was asked (kFailed otherwise).
  ~Client();

  // Requests the metadata of all topics up to `tries` times (options.metadata_backoff apart)
  // and gives the last error when no seed broker answered; the Control's state is then
  // kUnreachable, and kJoining once one answers. Gives an error at once when a stop is asked.
  MaybeError Probe(int tries);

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
  // The record's time stamp (its create or log-append time), in milliseconds since the epoch;
  // empty when the record carries none.
  std::optional<int64_t> timestamp_ms() const { return timestamp_ms_; }

 private:
  friend class detail::ClaimState;
  friend class Session;
  Message(detail::RawMessage* raw, detail::ClaimState* claim);
  std::unique_ptr<detail::RawMessage, detail::RawMessageRelease> raw_;
  detail::ClaimState* claim_;  // the claim that handed it out
  std::string_view value_;
  int32_t partition_ = 0;
  int64_t offset_ = 0;
  std::optional<int64_t> timestamp_ms_;
};

// The marks of one group session. MarkMessage is safe from any ConsumeClaim thread.
class Session {
 public:
  // Records message.offset() + 1 as the partition's next offset to commit, if higher than the
  // one recorded before (and counts the message in the Control's figures); the background
  // auto-commit and the session's final commit send it.
  // With empty metadata the mark reaches librdkafka from the claim, once per batch of messages
  // (before the claim waits for more, and at the latest when the session ends); a partition lost
  // meanwhile drops it, and nothing is returned. With metadata it is stored at once, and the
  // client's error for this partition is returned (for example when the partition is no longer
  // assigned). REQUIRES: the session of `message` has not ended.
  MaybeError MarkMessage(const Message& message, std::string_view metadata);
  // Marks `last` with empty metadata, as MarkMessage does, counting it in the Control's figures as
  // `messages` messages: itself and those before it of the same claim that were processed but
  // not marked on their own. A claim that holds back its marks keeps only its newest message,
  // and with it one fetched buffer, instead of every message it waits for.
  void MarkMessages(const Message& last, uint64_t messages);

  // Whether this session claimed `partition` of `topic`. From Setup and Cleanup only.
  bool Claimed(std::string_view topic, int32_t partition) const;

 private:
  friend class detail::ConsumeRun;
  explicit Session(detail::ClientState& client) : client_(&client) {}
  detail::ClientState* client_;
  std::vector<std::pair<std::string, int32_t>> claimed_;  // set before Setup (consumer thread)
};

// One claimed partition: its messages in offset order, until the session ends.
class Claim {
 public:
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  const std::string& topic() const;
  int32_t partition() const;

  // The next message of the partition, blocking until one arrives (or, while commits are
  // refused, until they are accepted again). Empty once the session ends: messages fetched but
  // not yet handed out are left to the partition's next owner. Error events of the partition
  // (fetch errors) are handled inside the client and never returned.
  std::optional<Message> Next();
  // As Next, but gives up at `deadline`: empty then too, with ended() still false.
  std::optional<Message> Next(std::chrono::steady_clock::time_point deadline);
  // Whether the session has ended for this claim: Next hands out nothing more. Any thread.
  bool ended() const;

  // The metadata committed with the partition's offset when it was claimed (empty when none).
  // The claim keeps the latest metadata given to MarkMessage or Record (this one until then)
  // with the partition: librdkafka's automatic commit sends none, so each automatic commit of
  // the partition is followed at once by a commit of the same offset with it, and the end of the
  // session commits it last. Between an automatic commit and the one after it (one round trip)
  // the group holds the offset without the metadata.
  const std::string& committed_metadata() const;
  // Commits the partition's next offset to process with `metadata` now, waiting for the
  // coordinator (at most ClientOptions::final_commit_timeout), and makes it the metadata of the
  // claim's later commits. Fails when the coordinator refuses (the group rebalances, the member
  // lost the partition) or does not answer; the later commits still carry it. Any thread, while
  // the claim lives (until its ConsumeClaim has returned).
  MaybeError Record(std::string_view metadata);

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
  // Leaves the group, as Close does, unless Close has run.
  ~ConsumerGroup();

  // Runs one group session with `handler` and returns when it has ended (no error), or returns
  // the first error that the client reports before the session starts (topic not found, join
  // refused, committed offsets not readable, ...). Errors inside a session are left to the
  // client. Subscribes anew when `topics` differ from the current subscription. A session that
  // could not start after its partitions were assigned leaves the group, so that they pass to
  // the other members; the next call joins again. A fault raised while the session ran (a
  // ThreadStartError, for example) ends the session and is rethrown here.
  //
  // Once a stop is asked (before the call or while it runs), it stops fetching, ends the
  // session (each ConsumeClaim finishes the message in hand; the marks are committed) and
  // returns no error; the caller then calls Close.
  MaybeError Consume(const std::vector<std::string>& topics, GroupHandler& handler);

  // Leaves the group: gives back any partitions and tells the coordinator, waiting at most
  // options.close_timeout for it. Later calls do nothing. The client can consume no more.
  MaybeError Close();

 private:
  ConsumerGroup(Client& client, std::vector<std::string> topics);

  Client* client_;
  std::vector<std::string> topics_;
  bool rejoin_ = false;  // the last session was abandoned: leave and join again first
  bool closed_ = false;
};

}  // namespace platform::kafka
