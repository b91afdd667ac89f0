/*
 * Control forwards its calls to a ControlState, where mu_ guards the consumer state, the error
 * texts and the three installed callbacks, and changed_ wakes whoever waits for a stop or for the
 * end. Stop and SetState write that state, and the two waits and Stats read it. The callbacks run
 * with mu_ held: replacing one therefore waits until a running call of it is over, and a callback
 * must not call back into a method that locks mu_.
 */
#include "platform/kafka/control.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/kafka/impl/control_state.hpp"

namespace platform::kafka {
namespace detail {

void ControlState::Stop() {
  base::MutexLock lock(mu_);
  // Set under mu_, so a thread in WaitForStop cannot test the flag, miss the signal and then sleep
  // on.
  stop_.store(true, std::memory_order_release);
  if (state_ != ConsumerState::kStopped && state_ != ConsumerState::kFailed) {
    state_ = ConsumerState::kStopping;
  }
  changed_.SignalAll();
  if (closer_) closer_();
  if (waker_) waker_();
}

bool ControlState::WaitForStop(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (!stopping()) {
    // SetState signals changed_ too, so a wake-up proves nothing and the loop tests again. The
    // deadline is fixed beforehand, so such wake-ups do not lengthen the wait. After a timeout the
    // flag is read once more for a stop that came at the last moment.
    if (!changed_.WaitUntil(mu_, deadline)) return stopping();
  }
  return true;
}

bool ControlState::WaitUntilStopped(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  auto done = [this]() REQUIRES(mu_) {
    return state_ == ConsumerState::kStopped || state_ == ConsumerState::kFailed;
  };
  while (!done()) {
    if (!changed_.WaitUntil(mu_, deadline)) return done();
  }
  return true;
}

void ControlState::SetWaker(std::function<void()> wake) {
  base::MutexLock lock(mu_);
  waker_ = std::move(wake);
}

void ControlState::SetCloser(std::function<void()> close) {
  base::MutexLock lock(mu_);
  closer_ = std::move(close);
  // A stop asked before the closer was installed found nothing to call, so it is made good here.
  if (closer_ && stopping()) closer_();
}

void ControlState::SetWatermarkSource(WatermarkSource source) {
  base::MutexLock lock(mu_);
  watermarks_ = std::move(source);
}

void ControlState::SetState(ConsumerState state, std::string error) {
  base::MutexLock lock(mu_);
  if (state_ == ConsumerState::kStopped || state_ == ConsumerState::kFailed) return;
  // Once a stop is asked only kStopped gets through: a late kMember is dropped together with its
  // error text, and kStopping stays.
  if (stopping() && state != ConsumerState::kStopped) return;
  state_ = state;
  error_ = std::move(error);
  if (state == ConsumerState::kMember) connect_error_.clear();
  changed_.SignalAll();
}

void ControlState::NoteConnectFailure(std::string why) {
  connect_failures.Add();
  base::MutexLock lock(mu_);
  connect_error_ = std::move(why);
}

void ControlState::ClearConnectFailure() {
  base::MutexLock lock(mu_);
  connect_error_.clear();
}

std::vector<PartitionKey> ControlState::AssignedPartitions() const {
  std::vector<PartitionKey> keys;
  cells_.ForEach([&keys](const PartitionKey& key, const PartitionCell& cell) {
    if (cell.assigned.load(std::memory_order_relaxed)) keys.push_back(key);
  });
  return keys;
}

ConsumerStats ControlState::Stats() const {
  ConsumerStats stats;
  stats.assigned_partitions = static_cast<int>(assigned_partitions.Value());
  stats.rebalances = rebalances.Value();
  stats.connect_failures = connect_failures.Value();
  struct Row {
    PartitionStats stats;
    int64_t next_offset;
    int64_t queried_high;
    bool assigned;
  };
  // The cells are copied out first and mu_ is taken only afterwards, so the walk over cells_ never
  // runs with mu_ held.
  std::vector<Row> rows;
  cells_.ForEach([&rows](const PartitionKey& key, const PartitionCell& cell) {
    const bool assigned = cell.assigned.load(std::memory_order_relaxed);
    PartitionStats stats{key.topic, key.partition, cell.messages.Value(), std::nullopt};
    stats.backing_off = assigned && cell.backing_off.load(std::memory_order_relaxed);
    rows.push_back({std::move(stats), cell.next_offset.load(std::memory_order_relaxed),
                    cell.queried_high.load(std::memory_order_relaxed), assigned});
  });
  base::MutexLock lock(mu_);
  stats.state = state_;
  stats.error = error_;
  stats.connect_error = connect_error_;
  for (Row& row : rows) {
    PartitionStats& p = row.stats;
    // A negative next_offset means no position is known, and the lag then stays empty rather than
    // 0.
    if (row.assigned && row.next_offset >= 0) {
      // The later of the watermark librdkafka cached from its last fetch (fresh while the
      // partition is fetched) and the one the poller asked for (fresh while it is not).
      std::optional<int64_t> high;
      if (watermarks_) high = watermarks_(p.topic, p.partition);
      // With 120 cached, 150 polled and next_offset 140, high is 150 and the lag 10; with only the
      // 120 it would be 0. The -1 lets a polled value win when nothing is cached.
      if (row.queried_high >= 0) high = std::max(high.value_or(-1), row.queried_high);
      // A watermark may trail a position that a fetch has just moved past it.
      if (high) p.lag = *high > row.next_offset ? *high - row.next_offset : 0;
    }
    if (p.backing_off) ++stats.backing_off_partitions;
    stats.partitions.push_back(std::move(row.stats));
  }
  return stats;
}

}  // namespace detail

Control::Control() : state_(std::make_unique<detail::ControlState>()) {}
Control::~Control() = default;

void Control::Stop() { state_->Stop(); }
bool Control::stop_requested() const { return state_->stopping(); }
bool Control::WaitForStop(std::chrono::milliseconds timeout) const {
  return state_->WaitForStop(timeout);
}
bool Control::WaitUntilStopped(std::chrono::milliseconds timeout) const {
  return state_->WaitUntilStopped(timeout);
}
ConsumerStats Control::Stats() const { return state_->Stats(); }

// The reference is valid only as long as `control` lives, which owns the state.
detail::ControlState& StateOf(Control& control) { return *control.state_; }

}  // namespace platform::kafka
