/*
 * Opens the service log and carries out an orderly stop when a signal arrives. WatchSignals routes
 * the signal to Run, which waits until Arm has handed over the running parts or Abandon has called
 * the stop off. Run then stops the parts in turn against one shared deadline and leaves the
 * outcome for WaitUntilDone. The flags that coordinate these threads are guarded by mu_, and
 * waiters sleep on changed_.
 */
#include "service/startup.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/systemd_notify.hpp"

namespace service {

platform::log::Logger CreateServiceLog(std::string_view file_name) {
  auto created = platform::log::CreateFile(file_name);
  if (!created) platform::log::Fatal("create file error " + created.error().text);
  return platform::log::Logger(
      std::move(*created), "[Info]",
      platform::log::kDate | platform::log::kTime | platform::log::kLongFile);
}

namespace {

std::string SignalName(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return "signal " + std::to_string(signal);
}

// Drops any fraction of a millisecond, then prints seconds only when they come out whole: 30000 ms
// gives "30s", 1500 ms gives "1500ms".
std::string Seconds(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

StopSignalWatch::~StopSignalWatch() {
  // Comes before the reset because it wakes a Run still waiting for Arm and waits out one already
  // stopping the parts.
  if (stop_ != nullptr) stop_->Abandon();
  signals_.reset();
}

platform::base::Result<StopSignalWatch> GracefulStop::WatchSignals() {
  // The handler captures this, so the GracefulStop must outlive the installed signals.
  auto installed = platform::process::StopSignals::Install([this](int signal) { Run(signal); });
  if (!installed) return installed.error();
  return StopSignalWatch(*this, std::move(*installed));
}

void GracefulStop::Run(int signal) {
  // Counted from the signal, so time spent waiting for Arm uses up part of timeout_.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  RunningService running;
  {
    platform::base::MutexLock lock(mu_);
    // Set before the wait, so NotReadyReason answers "stopping" even while startup has yet to call
    // Arm.
    requested_ = true;
    changed_.SignalAll();
    while (!armed_ && !abandoned_) changed_.Wait(mu_);
    if (abandoned_) return;
    // Set under the same lock as the abandoned_ check: Abandon either prevents this stop or sees
    // it and waits.
    carrying_out_ = true;
    running = running_;
  }
  platform::log::Std("stopping on " + SignalName(signal) +
                     ": no more fetching or connections; the messages in hand and the running "
                     "reports have " +
                     Seconds(timeout_) + " to finish");
  (void)platform::process::systemd::Stopping();

  if (running.stop_consumer) running.stop_consumer();
  std::vector<std::string> unfinished;
  StopEnd end = StopEnd::kClean;
  if (running.reports != nullptr) {
    if (platform::base::MaybeError left = running.reports->Shutdown(deadline); !left.ok()) {
      unfinished.push_back(left->text);
    }
  }
  if (running.scheduler != nullptr) {
    if (const size_t left = running.scheduler->Stop(deadline); left > 0) {
      unfinished.push_back(std::to_string(left) + " midnight run(s) still running");
      end = StopEnd::kRunsLeftRunning;
    }
  }
  if (running.report_workers != nullptr) {
    if (platform::base::MaybeError left = running.report_workers->Stop(deadline); !left.ok()) {
      unfinished.push_back(left->text);
    }
    // Only runs still going change the outcome; an error text alone is logged and leaves end as it
    // was.
    if (running.report_workers->Stats().running > 0) end = StopEnd::kRunsLeftRunning;
  }
  if (running.wait_consumer) running.wait_consumer();
  // Last, so that probes see the drain: /readyz has answered "stopping" since the signal.
  if (running.admin != nullptr) {
    (void)running.admin->Shutdown(std::chrono::steady_clock::now());
  }

  std::string ended = "stopped";
  for (size_t i = 0; i < unfinished.size(); ++i) {
    // Two entries "a" and "b" give "stopped, unfinished at the deadline: a; b".
    ended += (i == 0 ? ", unfinished at the deadline: " : "; ") + unfinished[i];
  }
  platform::log::Std(ended);
  platform::base::MutexLock lock(mu_);
  end_ = end;
  carrying_out_ = false;
  done_ = true;
  changed_.SignalAll();
}

void GracefulStop::Arm(RunningService running) {
  platform::base::MutexLock lock(mu_);
  running_ = std::move(running);
  armed_ = true;
  changed_.SignalAll();
}

bool GracefulStop::Requested() const {
  platform::base::MutexLock lock(mu_);
  return requested_;
}

StopEnd GracefulStop::WaitUntilDone() {
  platform::base::MutexLock lock(mu_);
  while (!done_) changed_.Wait(mu_);
  return end_;
}

void GracefulStop::Abandon() {
  platform::base::MutexLock lock(mu_);
  abandoned_ = true;
  changed_.SignalAll();
  while (carrying_out_) changed_.Wait(mu_);
}

std::optional<std::string> GracefulStop::NotReadyReason() const {
  platform::base::MutexLock lock(mu_);
  if (requested_) return std::string("stopping");
  return std::nullopt;
}

void EndLeavingRunsBehind(platform::log::Logger& service_log, platform::log::SourceLocation where) {
  service_log.Output("项目结束", where);
  // _exit runs no static destructors or atexit handlers and flushes no stdio buffers, so pending
  // output is written out here first.
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace service
