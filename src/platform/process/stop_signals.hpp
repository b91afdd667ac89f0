#pragma once
// Stop signals: SIGTERM or SIGINT asks the service to stop, once; a second one ends it at once.
//
// StopSignals::Install sets both signals to their default action and blocks them in the calling
// thread, so that every thread started later inherits the block and none is interrupted by
// them. One watcher thread ("signals", started through the fault layer) takes them from a
// signalfd:
//  - the first calls `on_stop` with the signal's number, once, on the watcher thread;
//  - from then on the watcher thread no longer blocks them, so a second signal of either kind
//    is delivered there with its default action: the process ends at once, killed by that
//    signal, whatever on_stop and the other threads are doing (a shell shows status 128 + the
//    signal's number, a parent sees WTERMSIG). No clean-up runs.
// Destroying the StopSignals tells the watcher to end and waits for it, for a clean exit. Once a
// stop signal has been taken, the destructor unblocks both signals in the calling thread, so
// that a second one still ends the process while the exit completes; before that they stay
// blocked. So destroy it from the thread that finishes the exit (main).
//
// Thread safety: REQUIRES: Install is called once, by main, before any other thread exists (a
// thread started earlier keeps the signals unblocked, and the first one would end the process).
// on_stop runs on the watcher thread; it may take its time (a second signal still ends the
// process), but must not wait for the StopSignals to be destroyed. The destructor may run on any
// thread but the watcher, and waits for a running on_stop to return.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/base/result.hpp"
#include "platform/base/unique_fd.hpp"

namespace platform::process {

class StopSignals {
 public:
  using OnStop = std::function<void(int signal)>;

  // Error texts name the step, e.g. "stop signals: signalfd: too many open files" or "start
  // thread signals: resource temporarily unavailable". On an error the calling thread's signal
  // mask is as it was.
  static base::Result<std::unique_ptr<StopSignals>> Install(OnStop on_stop);

  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals(base::UniqueFd signals, base::UniqueFd wake, OnStop on_stop);
  void Watch();

  base::UniqueFd signals_;  // signalfd for SIGTERM and SIGINT
  base::UniqueFd wake_;     // eventfd: the destructor's request to end
  OnStop on_stop_;
  std::atomic<bool> stopping_{false};  // a stop signal has been taken
  std::thread watcher_;
};

}  // namespace platform::process
