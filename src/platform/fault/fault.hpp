#pragma once
// Task faults: an exception that escapes a task's body is a fault of that task. This layer runs
// the tasks of the process and decides what a fault does:
//  - in the main task (RunMainTask) the task's clean-ups (destructors, ScopeGuards) run as the
//    fault unwinds it, then "panic: <text>" and the stack trace of the throw point go to standard
//    error and the process ends with exit status 2;
//  - in any other task (StartTask) the same report ends the process with status 2 at once; the
//    clean-ups of the other tasks do not run;
//  - a server that survives the faults of its units of work (an HTTP connection, a job run)
//    catches them with TrapFault and logs the rendering it returns.
//
// Stack traces are those of the throw point, not of the catch point: every throw on every
// thread records its frames (addresses only, no allocation) in a small per-thread ring, and the
// frames are turned into names and source lines only when a fault is reported, on one
// long-lived symbolizer thread that reads the binary's debug information once. Where names
// cannot be had (no thread for the symbolizer, a fault on the symbolizer's own thread, no
// memory) a trace lists the frames' addresses instead.
//
// The reporting path never throws: CurrentFaultText, CurrentFaultTrace, TrapFault's rendering,
// ReportAndExit and the terminate report are noexcept, and ReportAndExit and the terminate
// report allocate nothing they cannot do without.
//
// Thread safety: all functions may be called from any thread. Traces are per thread: a fault is
// reported with its trace when it is caught on the thread that threw it.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace platform::fault {

// The stack trace cut that fault renderings keep, as the HTTP server and the scheduler log them.
inline constexpr size_t kTraceLimit = 64 * 1024;

// Runs `clean_up` when the scope is left, on a normal way out and when a fault unwinds it (but
// not on a fatal exit, which runs no destructors). A clean-up must not throw.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F clean_up) : clean_up_(std::move(clean_up)) {}
  ~ScopeGuard() { clean_up_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F clean_up_;
};

// REQUIRES: called inside a catch block. The fault's text: what() for a std::exception, else
// "unknown fault of type <demangled type>"; empty when memory for it is short.
std::string CurrentFaultText() noexcept;

// REQUIRES: called inside a catch block. The stack trace of the point where the fault being
// handled was thrown, one frame a line, cut to at most `limit` bytes: names and source lines,
// else addresses only; empty when the trace is unknown or memory for it is short.
std::string CurrentFaultTrace(size_t limit = kTraceLimit) noexcept;

// Runs `work`. Returns nullopt when it returns; when a fault escapes it, returns
// "<text>\n<trace>" (trace cut at `trace_limit` bytes), or as much of it as memory allows.
// `work`'s own clean-ups have run by then.
std::optional<std::string> TrapFault(const std::function<void()>& work,
                                     size_t trace_limit = kTraceLimit) noexcept;

// Runs `main_task` as the process's main task and returns 0 when it returns. A fault escaping
// it ends the process with exit status 2 after its clean-ups and the report. Also installs the
// report for std::terminate, so a fault that reaches no handler still gets its trace printed.
int RunMainTask(const std::function<void()>& main_task);

// Thread starts. Every thread of the process is started through one of these two, so that each
// is named (the first 15 bytes of `name` show in ps, top and gdb), a fault escaping its body
// writes the report naming it and ends the process with exit status 2, and a failure to create
// it is a fault of the caller: ThreadStartError, whose text names the thread and the cause, e.g.
// "start thread partition 3: resource temporarily unavailable". Bodies that must survive their
// faults (an HTTP request, a job run) trap them themselves, with TrapFault.

class ThreadStartError : public std::runtime_error {
 public:
  ThreadStartError(std::string_view name, int code);
  int code() const { return code_; }  // the errno of the failed start

 private:
  int code_;
};

// Starts `body` on a new joinable thread.
std::thread StartThread(std::string name, std::function<void()> body);

// Starts `task` on a new detached thread and returns at once.
void StartTask(std::string name, std::function<void()> task);

// Test seam: while set, every thread start first asks `hook` with the thread's name, and fails
// with the errno it returns (0: start normally). Pass an empty function to remove it.
void SetThreadStartHookForTesting(std::function<int(std::string_view name)> hook);

// Writes the fault report of the fault being handled ("panic: <text>", a blank line, the task's
// name and the trace) to standard error and ends the process with exit status 2.
// REQUIRES: called inside a catch block.
[[noreturn]] void ReportAndExit(std::string_view task_name) noexcept;

// Makes writes to a closed socket or pipe fail with EPIPE instead of killing the process.
void IgnoreBrokenPipe();

}  // namespace platform::fault
