#pragma once
// An in-process member of a consumer group for the group client's tests: a thread that runs
// Consume calls with a recording handler until its Control is stopped, then leaves the group.
//
// The handler records every message it is handed (partition, offset, value) and marks it; it
// can be slowed down per message, and hold messages at a gate before processing them, so that
// a test can keep a partition busy, behind, or with exactly one message in hand.
//
// Thread safety: the test thread calls every member; the records are guarded for the partition
// threads that write them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mock_cluster.hpp"
#include "platform/base/mutex.hpp"
#include "platform/kafka/consumer_group.hpp"
#include "platform/kafka/control.hpp"

namespace kafka_test {

struct Record {
  int32_t partition = 0;
  int64_t offset = 0;
  std::string value;
};

// Options for a client on the mock cluster with waits short enough for tests: a 3.5 s session
// (the mock holds each rebalance for the session time-out less 1 s, and drops a member whose
// session ends during its 3 s wait for the first members of a group), heartbeats every 400 ms,
// commits every second as in production, and quick retries.
platform::kafka::ClientOptions TestOptions(const MockCluster& cluster, const std::string& group);

class GroupMember {
 public:
  struct Behaviour {
    std::chrono::microseconds per_message{0};  // processing time of each message
    // Messages handed out after the first `hold_after` (counted over all partitions) wait in
    // the handler until Open().
    size_t hold_after = std::numeric_limits<size_t>::max();
  };

  GroupMember(platform::kafka::ClientOptions options, std::vector<std::string> topics,
              Behaviour behaviour);
  GroupMember(platform::kafka::ClientOptions options, std::vector<std::string> topics)
      : GroupMember(std::move(options), std::move(topics), Behaviour{}) {}
  // Stops the member and waits for it to leave.
  ~GroupMember();

  platform::kafka::Control& control() { return control_; }
  // Asks the member to stop and waits until its consume loop has returned.
  void StopAndWait();
  // Lets held messages through from now on.
  void Open();

  std::vector<Record> Records() const EXCLUDES(mu_);
  // How many messages the handler has been handed (and is processing or has processed).
  size_t handed() const { return handed_.load(); }
  // Errors the consume calls returned, in order.
  std::vector<std::string> Errors() const EXCLUDES(mu_);

 private:
  class Handler;
  void Run();

  platform::kafka::Control control_;
  platform::kafka::ClientOptions options_;
  std::vector<std::string> topics_;
  Behaviour behaviour_;
  std::atomic<bool> open_{false};
  std::atomic<size_t> handed_{0};
  mutable platform::base::Mutex mu_;
  std::vector<Record> records_ GUARDED_BY(mu_);
  std::vector<std::string> errors_ GUARDED_BY(mu_);
  std::thread thread_;
};

// A group name of the running test's own.
std::string Group(const std::string& stem);
// stem + i for i in [from, to).
std::vector<std::string> Values(const std::string& stem, int from, int to);
bool IsMember(GroupMember& member);

// Offset resets reported by a client (ClientOptions::on_offset_reset = Sink()), kept for the
// test thread.
class ResetLog {
 public:
  std::function<void(const platform::kafka::OffsetReset&)> Sink();
  std::vector<platform::kafka::OffsetReset> Resets() const EXCLUDES(mu_);

 private:
  mutable platform::base::Mutex mu_;
  std::vector<platform::kafka::OffsetReset> resets_ GUARDED_BY(mu_);
};

// Per partition, the offsets recorded by `members` together, each with how often it was seen.
std::map<int32_t, std::map<int64_t, int>> Tally(const std::vector<const GroupMember*>& members);

}  // namespace kafka_test
