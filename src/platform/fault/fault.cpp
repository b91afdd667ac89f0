#include "platform/fault/fault.hpp"

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <boost/stacktrace/frame.hpp>
#include <boost/stacktrace/stacktrace.hpp>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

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
  return FormatFrames(
      internal::ThrowFrames(CurrentFaultObject(), abi::__cxa_current_exception_type()), limit);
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

void StartTask(std::string name, std::function<void()> task) {
  std::thread([name = std::move(name), task = std::move(task)] {
    try {
      task();
    } catch (...) {
      ReportAndExit(name);
    }
  }).detach();
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform::fault
