#include "platform/fault/fault.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "platform/base/errno_text.hpp"
#include "platform/base/mutex.hpp"
#include "platform/fault/symbolizer.hpp"
#include "platform/fault/throw_trace.hpp"
#include "platform/log/log.hpp"

namespace platform::fault {
namespace {

constexpr int kFaultExitStatus = 2;

// The text of the fault being handled, without allocating: what() of a std::exception, else
// "unknown fault of type " and the type's name (demangled when memory allows).
class FaultText {
 public:
  // REQUIRES: inside a catch block.
  FaultText() noexcept : demangled_(nullptr, &std::free) {
    try {
      throw;
    } catch (const std::exception& e) {
      body_ = e.what();
    } catch (...) {
      prefix_ = "unknown fault of type ";
      const std::type_info* type = abi::__cxa_current_exception_type();
      if (type == nullptr) {
        body_ = "?";
        return;
      }
      int status = 0;
      demangled_.reset(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status));
      body_ = status == 0 && demangled_ ? demangled_.get() : type->name();
    }
  }

  std::string_view prefix() const { return prefix_; }
  std::string_view body() const { return body_; }

 private:
  std::string_view prefix_;
  std::string_view body_;
  std::unique_ptr<char, decltype(&std::free)> demangled_;
};

// The thrown object's address, for finding its recorded frames; null when it is not a
// std::exception (then the latest throw of the same type is used).
const void* CurrentFaultObject() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return dynamic_cast<const void*>(&e);
  } catch (...) {
    return nullptr;
  }
}

// The recorded frames of the fault being handled.
struct FaultFrames {
  // REQUIRES: inside a catch block.
  FaultFrames() noexcept
      : count(
            internal::ThrowFrames(CurrentFaultObject(), abi::__cxa_current_exception_type(), at)) {}
  std::span<const void* const> frames() const { return {at, count}; }

  const void* at[internal::kMaxFrames];
  size_t count;
};

void OnTerminate() noexcept {
  if (std::current_exception()) {
    try {
      throw;
    } catch (...) {
      ReportAndExit("terminating");
    }
  }
  log::WriteStderr("panic: terminate called without an active fault\n");
  ::_exit(kFaultExitStatus);
}

}  // namespace

std::string CurrentFaultText() noexcept {
  FaultText text;
  try {
    std::string out(text.prefix());
    out.append(text.body());
    return out;
  } catch (...) {
    return {};
  }
}

std::string CurrentFaultTrace(size_t limit) noexcept {
  FaultFrames fault;
  if (fault.count == 0) return {};
  std::string named;
  if (internal::SymbolizeFrames(fault.frames(), limit, named)) return named;
  char buffer[internal::kAddressTraceBytes];
  try {
    return std::string(internal::AddressTrace(fault.frames(), limit, buffer));
  } catch (...) {
    return {};
  }
}

std::optional<std::string> TrapFault(const std::function<void()>& work,
                                     size_t trace_limit) noexcept {
  try {
    work();
    return std::nullopt;
  } catch (...) {
    std::string rendering = CurrentFaultText();
    try {
      rendering += '\n';
      rendering += CurrentFaultTrace(trace_limit);
    } catch (...) {
      // Memory is short: the text, or what of it there is, says more than nothing.
    }
    return rendering;
  }
}

void ReportAndExit(std::string_view task_name) noexcept {
  // A fault raised while this thread reports one must not recurse into reporting it.
  static thread_local bool reporting = false;
  if (reporting) {
    log::WriteStderr("panic: fault while reporting a fault\n");
    ::_exit(kFaultExitStatus);
  }
  reporting = true;
  FaultText text;
  FaultFrames fault;
  std::string named;
  char buffer[internal::kAddressTraceBytes];
  std::string_view trace;
  if (fault.count > 0) {
    trace = internal::SymbolizeFrames(fault.frames(), kTraceLimit, named)
                ? std::string_view(named)
                : internal::AddressTrace(fault.frames(), kTraceLimit, buffer);
  }
  const bool ends_line = trace.empty() || trace.back() == '\n';
  log::WriteStderr({"panic: ", text.prefix(), text.body(), "\n\ntask ", task_name, " [running]:\n",
                    trace, ends_line ? "" : "\n"});
  ::_exit(kFaultExitStatus);
}

int RunMainTask(const std::function<void()>& main_task) {
  std::set_terminate(OnTerminate);
  try {
    main_task();
  } catch (...) {
    // The handler is entered only after unwinding, so main_task's clean-ups have run.
    ReportAndExit("main");
  }
  return 0;
}

namespace {

base::Mutex hook_mu;
std::function<int(std::string_view)> start_hook GUARDED_BY(hook_mu);

int AskStartHook(std::string_view name) {
  base::MutexLock lock(hook_mu);
  return start_hook ? start_hook(name) : 0;
}

std::string ThreadStartText(std::string_view name, int code) {
  return "start thread " + std::string(name) + ": " + base::ErrnoText(code);
}

}  // namespace

ThreadStartError::ThreadStartError(std::string_view name, int code)
    : std::runtime_error(ThreadStartText(name, code)), code_(code) {}

void SetThreadStartHookForTesting(std::function<int(std::string_view name)> hook) {
  base::MutexLock lock(hook_mu);
  start_hook = std::move(hook);
}

std::thread StartThread(std::string name, std::function<void()> body) {
  if (int code = AskStartHook(name)) throw ThreadStartError(name, code);
  try {
    return std::thread([name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      try {
        body();
      } catch (...) {
        ReportAndExit(name);
      }
    });
  } catch (const std::system_error& e) {
    throw ThreadStartError(name, e.code().value());
  }
}

void StartTask(std::string name, std::function<void()> task) {
  StartThread(std::move(name), std::move(task)).detach();
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform::fault
