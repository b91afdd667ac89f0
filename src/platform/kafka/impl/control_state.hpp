#pragma once
// The state behind a Control, as the client writes it. Internal to the kafka layer.
//
// Thread safety: the stop flag and the counters are atomics; the state, the error and the two
// hooks are guarded by one mutex. A PartitionCell has one writer at a time: the thread of the
// claim that holds the partition (the consumer thread between sessions), never two at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/mutex.hpp"
#include "platform/kafka/control.hpp"
#include "platform/metrics/metrics.hpp"

namespace platform::kafka::detail {

struct PartitionKey {
  std::string topic;
  int32_t partition = 0;
  bool operator==(const PartitionKey&) const = default;
};

// One partition's figures, kept for the life of the process once the partition was claimed.
struct PartitionCell {
  metrics::Counter messages;  // marks that moved the partition forward
  // The next offset to process: the claim's start, then the offset after each mark; -1 unknown.
  alignas(64) std::atomic<int64_t> next_offset{-1};
  std::atomic<bool> assigned{false};
  // Written by the watermark poller (away from the partition threads): the high watermark it
  // last asked the leader for, -1 before the first answer; and whether the partition has a
  // backlog that nothing fetches (see ConsumerStats::backing_off_partitions).
  std::atomic<int64_t> queried_high{-1};
  std::atomic<bool> backing_off{false};
};

class ControlState {
 public:
  // Gives the high watermark librdkafka cached for a partition, if it knows one.
  using WatermarkSource = std::function<std::optional<int64_t>(const std::string&, int32_t)>;

  void Stop() EXCLUDES(mu_);
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  bool WaitForStop(std::chrono::milliseconds timeout) const EXCLUDES(mu_);
  bool WaitUntilStopped(std::chrono::milliseconds timeout) const EXCLUDES(mu_);

  // While a consumer handle lives: how to wake its consumer-queue poll at once. The hook is
  // called under the lock, so clearing it (an empty function) before the queue is destroyed
  // makes sure no Stop still uses the queue.
  void SetWaker(std::function<void()> wake) EXCLUDES(mu_);
  // While a session has claims: how to make them hand out nothing more. Stop calls it under
  // the lock, and so does SetCloser when a stop was asked already; clearing it before the
  // claims are destroyed makes sure no Stop still reaches them.
  void SetCloser(std::function<void()> close) EXCLUDES(mu_);
  // While a consumer handle lives: where Stats finds the high watermarks. Cleared likewise.
  void SetWatermarkSource(WatermarkSource source) EXCLUDES(mu_);

  // Moves to `state`. After a stop was asked only kStopped is taken; kStopped and kFailed are
  // final.
  void SetState(ConsumerState state, std::string error = {}) EXCLUDES(mu_);

  // The cell of a partition, made on first use. Takes a lock: look it up once per claim.
  PartitionCell& Cell(const std::string& topic, int32_t partition) {
    return cells_.For(PartitionKey{topic, partition});
  }

  metrics::Gauge assigned_partitions;
  metrics::SharedCounter rebalances;
  metrics::SharedCounter connect_failures;

  // A broker connection refused by TLS or SASL: counted as a connect failure, and `why` shown
  // in the stats until the next successful probe or the next assignment.
  void NoteConnectFailure(std::string why) EXCLUDES(mu_);
  void ClearConnectFailure() EXCLUDES(mu_);

  // The partitions assigned now.
  std::vector<PartitionKey> AssignedPartitions() const;

  ConsumerStats Stats() const EXCLUDES(mu_);

 private:
  std::atomic<bool> stop_{false};
  mutable base::Mutex mu_;
  mutable base::CondVar changed_;  // a stop was asked, or the state changed
  ConsumerState state_ GUARDED_BY(mu_) = ConsumerState::kStarting;
  std::string error_ GUARDED_BY(mu_);
  std::string connect_error_ GUARDED_BY(mu_);
  std::function<void()> waker_ GUARDED_BY(mu_);
  std::function<void()> closer_ GUARDED_BY(mu_);
  WatermarkSource watermarks_ GUARDED_BY(mu_);
  metrics::KeyedCells<PartitionKey, PartitionCell> cells_;
};

}  // namespace platform::kafka::detail
