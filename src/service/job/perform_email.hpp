#pragma once
// The scheduled trigger of the daily reports.
//
// Thread safety: for the main task during start-up, once.

namespace job {

// Creates the scheduler in the process's local time zone, registers the midnight job on it
// (midnight.hpp: both reports for the day before, call-count report first) and starts its loop
// on a thread of its own; returns at once. The scheduler lives for the rest of the process's
// life. A registration that fails prints "err" on standard output, and the scheduler starts
// all the same.
void AutoEmailPerformInfo();

}  // namespace job
