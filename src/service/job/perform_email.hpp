#pragma once
// The scheduled trigger of the daily reports.
//
// Thread safety: for the main task during start-up, once.

#include <memory>

#include "platform/cron/scheduler.hpp"
#include "service/context.hpp"
#include "service/job/midnight_group.hpp"

namespace job {

// Creates the scheduler in the context's zone and clock, registers the midnight job on it
// (midnight.hpp: both reports for the day before, call-count report first, each counted as a
// midnight run; a night's run takes a worker of the context's report queue, when it has one) and
// starts its loop on a thread of its own; returns at once. A registration
// that fails prints "err" on standard output, and the scheduler starts all the same.
//
// The caller keeps the scheduler for as long as the job may run, and stops it with Stop for a
// graceful stop; destroying it stops it without waiting for a run in progress. `context` must
// outlive the scheduler and every run it starts.
std::unique_ptr<platform::cron::Scheduler> AutoEmailPerformInfo(const service::Context& context);

// With MIRABELT_MIDNIGHT=group: as above, but each night's run is `group`'s (midnight_group.hpp),
// which mails only when this member holds partition 0. `group` must outlive the scheduler.
std::unique_ptr<platform::cron::Scheduler> AutoEmailPerformInfo(const service::Context& context,
                                                                MidnightGroup& group);

// The shared midnight job of this instance: the context's reports, clock and zone, catch-ups on
// its report workers, the catch-up time of the settings and the consumer's rebalance time-out.
// REQUIRES: context.report_workers is set; `context` outlives the result.
std::unique_ptr<MidnightGroup> MakeMidnightGroup(const service::Context& context);

}  // namespace job
