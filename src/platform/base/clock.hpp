#pragma once
// Time as a seam: the wall clock and the local time zone behind small interfaces, so that code
// whose behaviour depends on them (the scheduler, day stamps, log headers) can be driven by a
// test clock and a named zone instead of the process's own.
//
// Thread safety: the system clock and the local zone may be used from any thread.

#include <chrono>
#include <ctime>

namespace platform::base {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// std::chrono::system_clock.
const Clock& SystemClock();

// A calendar date and time of day as a zone shows it at one instant.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
  int weekday = 4;              // 0 = Sunday
  long utc_offset_seconds = 0;  // east of UTC is positive
};

// The fields of a broken-down time as localtime_r or gmtime_r fill them.
CivilTime CivilTimeOf(const std::tm& tm);

class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // The local date and time at `when` (whole seconds, rounded down).
  virtual CivilTime ToLocal(TimePoint when) const = 0;
};

// The process's local zone (TZ, else /etc/localtime), as localtime_r reads it.
const TimeZone& LocalTimeZone();

}  // namespace platform::base
