/*
 * Turns the first SIGTERM or SIGINT into one callback on a dedicated thread. Install prepares the
 * signal state and two descriptors, then starts Watch, which polls both: one delivers signals, the
 * other the destructor's request to end. The stopping_ flag tells the destructor, after the join,
 * whether a stop signal was taken and the mask must be opened.
 */
#include "platform/process/stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/base/errno_text.hpp"
#include "platform/fault/fault.hpp"

namespace platform::process {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

base::Error StepError(const char* step, int code) {
  return base::Error{std::string("stop signals: ") + step + ": " + base::ErrnoText(code), code};
}

// Puts the calling thread's signal mask back unless released: an Install that fails leaves no
// trace.
class MaskRestorer {
 public:
  explicit MaskRestorer(const sigset_t& old) : old_(old) {}
  ~MaskRestorer() {
    if (armed_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Release() { armed_ = false; }

 private:
  sigset_t old_;
  bool armed_ = true;
};

}  // namespace

base::Result<std::unique_ptr<StopSignals>> StopSignals::Install(OnStop on_stop) {
  const sigset_t stop = StopSet();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // An ignored disposition survives exec, so without this reset a process started with SIGINT
  // ignored would also ignore the second signal.
  for (int signal : kStopSignals) {
    if (::sigaction(signal, &default_action, nullptr) != 0) return StepError("sigaction", errno);
  }
  sigset_t old;
  // Blocking comes before signalfd and the thread start: an unblocked signal would take its
  // default action instead of waiting to be read, and the watcher inherits this mask. The call
  // returns its error code rather than setting errno.
  if (int code = ::pthread_sigmask(SIG_BLOCK, &stop, &old)) return StepError("block", code);
  MaskRestorer restore(old);

  base::UniqueFd signals(::signalfd(-1, &stop, SFD_CLOEXEC));
  if (!signals.valid()) return StepError("signalfd", errno);
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return StepError("eventfd", errno);

  std::unique_ptr<StopSignals> installed(
      new StopSignals(std::move(signals), std::move(wake), std::move(on_stop)));
  // If the start throws, watcher_ stays empty and the destructor returns at its first check. The
  // raw pointer in the lambda stays valid because moving the unique_ptr does not move the object,
  // and the destructor joins before the members go.
  try {
    installed->watcher_ =
        fault::StartThread("signals", [self = installed.get()] { self->Watch(); });
  } catch (const fault::ThreadStartError& e) {
    return base::Error{e.what(), e.code()};
  }
  restore.Release();
  return installed;
}

StopSignals::StopSignals(base::UniqueFd signals, base::UniqueFd wake, OnStop on_stop)
    : signals_(std::move(signals)), wake_(std::move(wake)), on_stop_(std::move(on_stop)) {}

StopSignals::~StopSignals() {
  if (!watcher_.joinable()) return;
  const uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  watcher_.join();
  // Read after the join, when the watcher can no longer change it.
  if (stopping_.load()) {
    const sigset_t stop = StopSet();
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  }
}

void StopSignals::Watch() {
  pollfd fds[] = {{.fd = signals_.get(), .events = POLLIN, .revents = 0},
                  {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(fds, std::size(fds), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("stop signals: poll: " + base::ErrnoText(errno));
    }
    // The wake descriptor is looked at first, so when a signal and the destructor's request arrive
    // together, the watcher ends without calling on_stop.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    const ssize_t n = ::read(signals_.get(), &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;  // interrupted or already taken
    // From here on a stop signal is delivered to this thread with its default action: a
    // second one ends the process, even while on_stop runs.
    fds[0].fd = -1;
    stopping_.store(true);
    const sigset_t stop = StopSet();
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    // Runs inside the loop, so a wake-up is noticed only after it returns; then poll watches the
    // wake descriptor alone. SIGTERM arrives here as 15.
    on_stop_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace platform::process
