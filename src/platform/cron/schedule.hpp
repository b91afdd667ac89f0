#pragma once
// Schedule texts and the instants at which they fire, in a given time zone.
//
// Only what the service needs is understood: "@midnight" (also spelt "@daily"), which fires at
// the first instant of every local calendar day. That is 00:00:00 local time, or, on a day whose
// midnight a clock change skips, the first instant that the day has (01:00:00 when the clock
// jumps from 23:59:59 to 01:00:00). A midnight that the clock shows twice fires once.
//
// Pure values and functions: safe from any thread.

#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"

namespace platform::cron {

class Schedule {
 public:
  // The first instant after `after`, in whole seconds, at which the schedule fires in `zone`.
  base::TimePoint Next(const base::TimeZone& zone, base::TimePoint after) const;

 private:
  friend base::Result<Schedule> ParseSchedule(std::string_view schedule_text);
  Schedule() = default;
};

// The schedule written as `schedule_text`. Error text for anything else, e.g.
// "unsupported schedule \"0 0 * * *\": only @midnight and @daily are understood".
base::Result<Schedule> ParseSchedule(std::string_view schedule_text);

// The first instant after `after` whose local date in `zone` is later than the local date at
// `after`: the start of the next local day. Whole seconds.
base::TimePoint StartOfNextDay(const base::TimeZone& zone, base::TimePoint after);

}  // namespace platform::cron
