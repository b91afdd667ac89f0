#pragma once
// The handle that threads other than the consumer's own hold on a Kafka consumer: a stop that any
// thread may ask for, and a view of what the consumer is doing (its state, its partitions and
// their counts) for readiness checks and metrics.
//
// Made before the consumer starts, handed to the client in ClientOptions::control, and kept
// until the consumer has returned: the client writes it, everyone else reads it or stops it.
//
// Stop() asks the consumer to stop fetching, let each partition finish the message in hand and
// store its mark, commit the marks, leave the group and return. When Stop() returns, no further
// message is handed to a handler; the rest happens on the consumer's thread, which notices the
// stop at once while it polls its group or waits between attempts to reach a broker, and after
// at most one metadata request (ClientOptions::metadata_timeout) while it waits for an answer.
//
// Thread safety: every member may be called from any thread at any time. Stats() makes no
// broker round trip: it reads the partitions' own counters, the high watermarks that librdkafka
// cached from its last fetches and those that the client's watermark poller last asked for.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::kafka {

namespace detail {
class ControlState;
}  // namespace detail

// What the consumer is doing. kMember holds through ordinary rebalances (the member rejoins with
// its identity); losing the membership (a session that expired, a session abandoned) or a
// failed consume call goes back to kJoining.
enum class ConsumerState {
  kStarting,     // no broker asked yet
  kUnreachable,  // no seed broker answered; trying again
  kJoining,      // a broker answered; joining the group
  kMember,       // a member of the group, with partitions or without
  kStopping,     // a stop was asked and the consumer is still running
  kStopped,      // the consumer has let go of its client
  kFailed,       // the client could not be made (no broker given, a property refused)
};

struct PartitionStats {
  std::string topic;
  int32_t partition = 0;
  uint64_t messages = 0;  // processed and marked since the process started
  // For assigned partitions whose high watermark is known: the high watermark minus the next
  // offset to process. The watermark is the later of the one librdkafka cached from its last
  // fetch and the one asked of the partition's leader every ClientOptions::watermark_interval,
  // so the lag keeps growing while the partition is not fetched.
  std::optional<int64_t> lag;
  // Assigned, with a backlog, and yet nothing fetched: see ConsumerStats::backing_off_partitions.
  bool backing_off = false;
};

struct ConsumerStats {
  ConsumerState state = ConsumerState::kStarting;
  std::string error;  // why the last consume call, or the client, failed; empty otherwise
  int assigned_partitions = 0;
  uint64_t rebalances = 0;  // assignments received from the group
  // Rounds of metadata requests that no seed broker answered, and broker connections refused
  // by TLS (handshake, certificate) or SASL (login).
  uint64_t connect_failures = 0;
  // The last TLS or SASL refusal since the consumer last reached a broker or was assigned
  // partitions, e.g. "TLS handshake failed: ..." or "SASL authentication failed: ..."; empty
  // when none.
  std::string connect_error;
  // Assigned partitions that have a backlog (the leader's high watermark lies beyond the next
  // offset to process) while librdkafka holds no fetched message for them and the next offset
  // has not moved since the watermark poll before: fetching has stopped, which after a failed
  // fetch is the fetch back-off (a leader moved or lost). Looked at every watermark interval.
  int backing_off_partitions = 0;
  std::vector<PartitionStats> partitions;  // every partition claimed so far, first claim first
};

class Control {
 public:
  Control();
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Asks the consumer to stop; returns at once, and from then on no message is handed out.
  // Asking again does nothing more.
  void Stop();
  bool stop_requested() const;
  // Waits until a stop is asked or `timeout` has passed; true when a stop was asked.
  bool WaitForStop(std::chrono::milliseconds timeout) const;
  // Waits until the consumer has let go of its client (kStopped, or kFailed when it could not
  // make one or ended without a stop) or `timeout` has passed; true in the first case. After a
  // Stop, that is once the marks are committed and the group is left; the consumer's function
  // returns right after.
  bool WaitUntilStopped(std::chrono::milliseconds timeout) const;

  ConsumerStats Stats() const;

 private:
  friend detail::ControlState& StateOf(Control& control);
  std::unique_ptr<detail::ControlState> state_;
};

// The implementation's view of a Control; not for use outside the kafka layer.
detail::ControlState& StateOf(Control& control);

}  // namespace platform::kafka
