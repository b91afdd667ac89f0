#include "platform/fault/fault.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/stacktrace/frame.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/base/errno_text.hpp"
#include "platform/fault/throw_trace.hpp"
#include "platform/log/log.hpp"

namespace platform::fault {
namespace {

constexpr int kFaultExitStatus = 2;

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// The thrown object's address, for finding its recorded frames; null when it is not a
// std::exception (then the latest throw of the same type is used).
const void* CurrentFaultObject() {
  try {
    throw;
  } catch (const std::exception& e) {
    return dynamic_cast<const void*>(&e);
  } catch (...) {
    return nullptr;
  }
}

// Names and source lines of `frames`, one frame a line, cut at `limit` bytes. Runs on the
// symbolizer thread only.
std::string FormatFrames(const std::vector<const void*>& frames, size_t limit) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    boost::stacktrace::frame frame(frames[i]);
    std::string line =
        (i < 10 ? " " : "") + std::to_string(i) + "# " + boost::stacktrace::to_string(frame) + "\n";
    if (out.size() + line.size() > limit) {
      out.append(line, 0, limit - out.size());
      break;
    }
    out += line;
  }
  return out;
}

// Turns frames into text on one long-lived thread. Boost.Stacktrace's libbacktrace backend keeps
// a debug-info cache per thread and never frees it; symbolizing on the (short-lived) threads
// that fault would leak one cache per faulting HTTP connection and re-read the debug info every
// time. One thread means one cache, read once.
//
// Thread safety: Format may be called from any thread; requests are served one at a time.
class Symbolizer {
 public:
  // The process's symbolizer. A child made by fork(2) (which keeps only the forking thread) gets
  // a new one; the parent's is left untouched, as its lock may have been held at the fork.
  static Symbolizer& Instance() {
    static std::mutex mu;
    static Symbolizer* instance = nullptr;
    std::lock_guard lock(mu);
    if (instance == nullptr || instance->pid_ != ::getpid()) instance = new Symbolizer();
    return *instance;
  }

  std::string Format(const std::vector<const void*>& frames, size_t limit) {
    Request request{.frames = &frames, .limit = limit, .result = {}, .done = false};
    std::unique_lock lock(mu_);
    if (!started_) {
      try {
        StartTask("symbolizer", [this] { Run(); });
        started_ = true;
      } catch (const std::system_error&) {
        // No thread to spare: addresses only, which needs no debug information.
        std::string out;
        for (size_t i = 0; i < frames.size() && out.size() < limit; ++i) {
          char line[64];
          std::snprintf(line, sizeof line, "%2zu# %p\n", i, frames[i]);
          out += line;
        }
        return out.substr(0, limit);
      }
    }
    queue_.push_back(&request);
    changed_.notify_all();
    changed_.wait(lock, [&] { return request.done; });
    return std::move(request.result);
  }

 private:
  struct Request {
    const std::vector<const void*>* frames;
    size_t limit;
    std::string result;
    bool done;
  };

  Symbolizer() : pid_(::getpid()) {}

  [[noreturn]] void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      std::string text = FormatFrames(*request->frames, request->limit);
      lock.lock();
      request->result = std::move(text);
      request->done = true;
      changed_.notify_all();
    }
  }

  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Request*> queue_;
  bool started_ = false;
};

std::string Report(std::string_view task_name) {
  std::string report = "panic: " + CurrentFaultText() + "\n\ntask " + std::string(task_name) +
                       " [running]:\n" + CurrentFaultTrace();
  if (report.back() != '\n') report.push_back('\n');
  return report;
}

void OnTerminate() {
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

std::string CurrentFaultText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "unknown fault of type " + (type ? Demangle(type->name()) : std::string("?"));
  }
}

std::string CurrentFaultTrace(size_t limit) {
  std::vector<const void*> frames =
      internal::ThrowFrames(CurrentFaultObject(), abi::__cxa_current_exception_type());
  if (frames.empty()) return {};
  return Symbolizer::Instance().Format(frames, limit);
}

std::optional<std::string> TrapFault(const std::function<void()>& work, size_t trace_limit) {
  try {
    work();
    return std::nullopt;
  } catch (...) {
    return CurrentFaultText() + "\n" + CurrentFaultTrace(trace_limit);
  }
}

void ReportAndExit(std::string_view task_name) {
  log::WriteStderr(Report(task_name));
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

std::mutex hook_mu;
std::function<int(std::string_view)> start_hook;

int AskStartHook(std::string_view name) {
  std::lock_guard lock(hook_mu);
  return start_hook ? start_hook(name) : 0;
}

std::string ThreadStartText(std::string_view name, int code) {
  return "start thread " + std::string(name) + ": " + base::ErrnoText(code);
}

}  // namespace

ThreadStartError::ThreadStartError(std::string_view name, int code)
    : std::runtime_error(ThreadStartText(name, code)), code_(code) {}

void SetThreadStartHookForTesting(std::function<int(std::string_view name)> hook) {
  std::lock_guard lock(hook_mu);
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
