#pragma once
// Steps of the start-up routine that need more than one call, and the graceful stop: kept here
// so that main reads as the plain sequence of start-up steps.
//
// Thread safety: CreateServiceLog is for the main task during start-up. GracefulStop is made by
// main before any other thread; Run is called from the stop-signal watcher, the rest from main.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/mutex.hpp"
#include "platform/cron/scheduler.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/work/work_queue.hpp"

namespace service {

// Creates (or empties) the service log `file_name` in the working directory and returns the
// service logger on it: prefix "[Info]", local date and time, full source location. When the
// file cannot be created, ends the process through the standard logger's fatal line
// "create file error <error text>" (exit status 1).
platform::log::Logger CreateServiceLog(std::string_view file_name);

// What a graceful stop stops. Null or empty members are not running.
struct RunningService {
  std::function<void()> stop_consumer;  // asks the consumer to stop fetching; returns at once
  std::function<void()> wait_consumer;  // until it has committed its marks and left the group
  platform::http::Server* reports = nullptr;
  platform::http::Server* admin = nullptr;
  platform::cron::Scheduler* scheduler = nullptr;
  platform::work::WorkQueue* report_workers = nullptr;
};

// The graceful stop, asked for by the first stop signal and carried out once start-up is done:
//  1. one line on standard error says that the stop has begun, and systemd is told STOPPING=1;
//  2. the consumer stops fetching (it finishes the messages in hand, commits and leaves the
//     group while the rest goes on);
//  3. both listeners stop accepting; the admin listener closes at once, the report listener
//     answers the requests it has received;
//  4. the scheduler starts no more runs; running and waiting report runs, over HTTP and at
//     midnight, have until `timeout` after the signal to finish;
//  5. the consumer's stop is waited for, and one line says that the stop has ended, naming what
//     was left unfinished at the deadline.
// main then returns, and the process exits with status 0.
class GracefulStop {
 public:
  explicit GracefulStop(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

  // From the stop-signal watcher, once: waits for Arm, then carries the stop out.
  void Run(int signal) EXCLUDES(mu_);
  // From main, once everything runs. REQUIRES: what `running` names outlives the stop.
  void Arm(RunningService running) EXCLUDES(mu_);
  // Whether a stop has been asked for.
  bool Requested() const EXCLUDES(mu_);
  // From main, once the report listener's Serve has returned: until the stop has ended.
  void WaitUntilDone() EXCLUDES(mu_);

  // Readiness: "stopping" once the stop has begun.
  std::optional<std::string> NotReadyReason() const EXCLUDES(mu_);

 private:
  const std::chrono::nanoseconds timeout_;
  mutable platform::base::Mutex mu_;
  platform::base::CondVar changed_;
  bool armed_ GUARDED_BY(mu_) = false;
  bool requested_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  RunningService running_ GUARDED_BY(mu_);
};

}  // namespace service
