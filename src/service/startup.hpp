#pragma once
// Steps of the start-up routine that need more than one call, and the graceful stop: kept here
// so that main reads as the plain sequence of start-up steps.
//
// Thread safety: CreateServiceLog is for the main task during start-up. GracefulStop is made by
// main before any other thread; Run is called from the stop-signal watcher, the rest from main.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/mutex.hpp"
#include "platform/base/result.hpp"
#include "platform/cron/scheduler.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/process/stop_signals.hpp"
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

class GracefulStop;

// The stop signals (platform/process/stop_signals.hpp) installed with GracefulStop::Run as their
// callback. Destroying it first abandons the stop (a Run still waiting for Arm returns, one in
// progress is waited for), then ends the watcher: a fault that unwinds main between the signal
// and Arm still reaches its report instead of hanging in the watcher's join.
class StopSignalWatch {
 public:
  StopSignalWatch(GracefulStop& stop, std::unique_ptr<platform::process::StopSignals> signals)
      : stop_(&stop), signals_(std::move(signals)) {}
  ~StopSignalWatch();
  StopSignalWatch(StopSignalWatch&& other) noexcept
      : stop_(std::exchange(other.stop_, nullptr)), signals_(std::move(other.signals_)) {}
  StopSignalWatch& operator=(StopSignalWatch&&) = delete;

 private:
  GracefulStop* stop_;
  std::unique_ptr<platform::process::StopSignals> signals_;
};

// How a stop ended.
enum class StopEnd {
  kClean,  // nothing of it runs any more
  // Report runs were still running at the deadline; they go on, on their own threads, and use
  // what main owns: the process is to end without returning from main (EndLeavingRunsBehind).
  kRunsLeftRunning,
};

// The graceful stop, asked for by the first stop signal and carried out once start-up is done:
//  1. one line on standard error says that the stop has begun, and systemd is told STOPPING=1;
//  2. the consumer stops fetching (it finishes the messages in hand, commits and leaves the
//     group while the rest goes on);
//  3. the report listener stops accepting and answers the requests it has received;
//  4. the scheduler starts no more runs; running and waiting report runs, over HTTP and at
//     midnight, have until `timeout` after the signal to finish;
//  5. the consumer's stop is waited for;
//  6. the admin listener, which went on answering all along (/readyz with 503 "stopping"),
//     closes, and one line says that the stop has ended, naming what was left unfinished at the
//     deadline.
// main then returns, and the process exits with status 0; or, when report runs were left
// running, main ends the process at once with status 0 (EndLeavingRunsBehind).
class GracefulStop {
 public:
  explicit GracefulStop(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

  // Installs the stop signals with Run as their callback. Error texts are StopSignals::Install's.
  platform::base::Result<StopSignalWatch> WatchSignals();

  // From the stop-signal watcher, once: waits for Arm, then carries the stop out. Returns at
  // once, stopping nothing, when the stop was abandoned before Arm.
  void Run(int signal) EXCLUDES(mu_);
  // From main, once everything runs. REQUIRES: what `running` names outlives the stop.
  void Arm(RunningService running) EXCLUDES(mu_);
  // Whether a stop has been asked for.
  bool Requested() const EXCLUDES(mu_);
  // From main, once the report listener's Serve has returned: until the stop has ended.
  StopEnd WaitUntilDone() EXCLUDES(mu_);
  // From main as a fault unwinds it (and from ~StopSignalWatch): a Run that has not begun the
  // stop never will, and one that has is waited for, since it uses what main is about to
  // destroy. Idempotent; after a stop that has ended it does nothing.
  void Abandon() EXCLUDES(mu_);

  // Readiness: "stopping" once the stop has begun.
  std::optional<std::string> NotReadyReason() const EXCLUDES(mu_);

 private:
  const std::chrono::nanoseconds timeout_;
  mutable platform::base::Mutex mu_;
  platform::base::CondVar changed_;
  bool armed_ GUARDED_BY(mu_) = false;
  bool requested_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;
  bool carrying_out_ GUARDED_BY(mu_) = false;  // Run has taken running_ and not yet ended
  bool done_ GUARDED_BY(mu_) = false;
  StopEnd end_ GUARDED_BY(mu_) = StopEnd::kClean;
  RunningService running_ GUARDED_BY(mu_);
};

// Ends the process with status 0 without returning from main, after a stop that left report
// runs running: they use main's locals (the settings, the mail sender, the report counters) and
// the process-wide Redis pool, so main must not destroy them under the runs (giving every run a
// share of them would reach into every report builder for runs that nobody waits for any more).
// Writes the end line "项目结束" to `service_log` as returning would, from the caller's source
// location, flushes the standard streams, then _exit(0).
[[noreturn]] void EndLeavingRunsBehind(
    platform::log::Logger& service_log,
    platform::log::SourceLocation where = platform::log::SourceLocation::Current());

}  // namespace service
