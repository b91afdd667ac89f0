#pragma once
// The midnight job: every night, both reports for the day before, call-count report first.
//
// The day reported is the local calendar date of the day before the run's own local date. (Not
// the date of the instant 24 hours before the run: after a 23-hour day that instant lies in the
// day before yesterday, so one day would be reported twice and the next never.) On a night
// whose midnight a clock change skips, the run comes at the first instant of the new day (see
// platform/cron/schedule.hpp) and reports the day before it like any other.
//
// Thread safety: the functions hold no state; each run is independent of the others.

#include <functional>
#include <string>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "platform/cron/scheduler.hpp"

namespace job {

// The day stamp ("20190102") that a run at `run` reports on, in `zone`.
std::string ReportDay(const platform::base::TimeZone& zone, platform::base::TimePoint run);

// The two reports of a night, each given the day stamp. Either may raise a fault.
struct MidnightReports {
  std::function<void(const std::string& day)> counter;
  std::function<void(const std::string& day)> duration;
};

// One night's run at `run`: `counter`, then `duration`, both for ReportDay(zone, run). A fault of
// the first ends the run before the second starts; it passes on to the caller.
void RunMidnightReports(const MidnightReports& reports, const platform::base::TimeZone& zone,
                        platform::base::TimePoint run);

// Registers the midnight job ("@midnight", runs named "midnight") on `scheduler`. `zone` must
// outlive the scheduler.
platform::base::MaybeError RegisterMidnightJob(platform::cron::Scheduler& scheduler,
                                               const platform::base::TimeZone& zone,
                                               MidnightReports reports);

}  // namespace job
