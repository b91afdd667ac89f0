#pragma once
// Test doubles for the time seam of platform/base: a clock that stands still until a test moves
// it, and a zone with a fixed offset from UTC and no daylight saving.

#include <atomic>
#include <chrono>
#include <ctime>

#include "platform/base/clock.hpp"

namespace testing_support {

class FakeClock final : public platform::base::Clock {
 public:
  explicit FakeClock(platform::base::TimePoint start = {}) : now_(start) {}
  platform::base::TimePoint Now() const override { return now_.load(); }
  void Set(platform::base::TimePoint when) { now_.store(when); }
  void Advance(std::chrono::nanoseconds by) { now_.store(now_.load() + by); }

 private:
  std::atomic<platform::base::TimePoint> now_;
};

class FixedOffsetZone final : public platform::base::TimeZone {
 public:
  explicit FixedOffsetZone(std::chrono::seconds offset) : offset_(offset) {}
  platform::base::CivilTime ToLocal(platform::base::TimePoint when) const override {
    std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(when) + offset_);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    platform::base::CivilTime local = platform::base::CivilTimeOf(tm);
    local.utc_offset_seconds = static_cast<long>(offset_.count());
    return local;
  }

 private:
  std::chrono::seconds offset_;
};

}  // namespace testing_support
