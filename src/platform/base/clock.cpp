/*
 * Backs the clock and time-zone interfaces with the process's own system clock and localtime_r,
 * handing each out as a reference to one shared, stateless object.
 */
#include "platform/base/clock.hpp"

#include <ctime>

namespace platform::base {
namespace {

class SystemClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

class LocalZone final : public TimeZone {
 public:
  CivilTime ToLocal(TimePoint when) const override {
    // Floors before converting so that an instant before 1970 rounds down too: half a second
    // before the epoch becomes -1, not 0.
    std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    return CivilTimeOf(tm);
  }
};

}  // namespace

CivilTime CivilTimeOf(const std::tm& tm) {
  // A tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 2 becomes 2024 and
  // 3.
  return CivilTime{.year = tm.tm_year + 1900,
                   .month = tm.tm_mon + 1,
                   .day = tm.tm_mday,
                   .hour = tm.tm_hour,
                   .minute = tm.tm_min,
                   .second = tm.tm_sec,
                   .weekday = tm.tm_wday,
                   .utc_offset_seconds = tm.tm_gmtoff};
}

const Clock& SystemClock() {
  static const SystemClockImpl clock;
  return clock;
}

const TimeZone& LocalTimeZone() {
  static const LocalZone zone;
  return zone;
}

}  // namespace platform::base
