#include "platform/cron/schedule.hpp"

#include <chrono>
#include <string>

namespace platform::cron {
namespace {

using std::chrono::days;
using std::chrono::seconds;

// Clock changes are whole quarter hours or coarser and never follow each other within one, so a
// scan in these steps cannot step over a day that starts and is taken back again.
constexpr seconds kScanStep = std::chrono::minutes(15);
// No zone's day is longer than this (a 24-hour day plus the largest offset change).
constexpr seconds kScanLimit = std::chrono::hours(50);

std::chrono::sys_days Date(const base::CivilTime& t) {
  return std::chrono::year{t.year} / t.month / t.day;
}

}  // namespace

base::TimePoint StartOfNextDay(const base::TimeZone& zone, base::TimePoint after) {
  const base::TimePoint start = std::chrono::floor<seconds>(after);
  const base::CivilTime now = zone.ToLocal(start);
  const std::chrono::sys_days target = Date(now) + days{1};
  auto reached = [&](base::TimePoint t) { return Date(zone.ToLocal(t)) >= target; };

  // The usual case: no clock change before the next midnight.
  const base::TimePoint guess =
      start + days{1} - seconds{now.hour * 3600 + now.minute * 60 + now.second};
  if (reached(guess) && !reached(guess - seconds{1})) return guess;

  // A clock change on the way: find the first step at which the new day has begun, then the
  // first second within the step.
  base::TimePoint low = start;  // not reached
  base::TimePoint high = start + kScanStep;
  while (!reached(high)) {
    low = high;
    high += kScanStep;
    if (high - start > kScanLimit) return start + days{1};  // a zone no calendar knows
  }
  while (high - low > seconds{1}) {
    const base::TimePoint middle = low + std::chrono::floor<seconds>((high - low) / 2);
    (reached(middle) ? high : low) = middle;
  }
  return high;
}

base::TimePoint Schedule::Next(const base::TimeZone& zone, base::TimePoint after) const {
  return StartOfNextDay(zone, after);
}

base::Result<Schedule> ParseSchedule(std::string_view schedule_text) {
  if (schedule_text == "@midnight" || schedule_text == "@daily") return Schedule();
  return base::Error{.text = "unsupported schedule \"" + std::string(schedule_text) +
                             "\": only @midnight and @daily are understood"};
}

}  // namespace platform::cron
