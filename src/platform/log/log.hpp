#pragma once
// Process-wide output: the standard logger on standard error, plain printing on standard output,
// and line loggers on a file of their own (the service log).
//
// Thread safety: every function here may be called from any thread. Each call writes its whole
// text under a lock of its destination (standard output, standard error, or the Logger's file),
// so texts of different threads never interleave, however long, though they may come in any
// order. Nothing is buffered in user space, so a fatal exit loses nothing written before it.
// The standard-stream writers and Fatal neither allocate nor throw: they serve the paths that
// report faults and out-of-memory conditions.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/mutex.hpp"
#include "platform/base/result.hpp"
#include "platform/base/unique_fd.hpp"

namespace platform::log {

// Writes `text` to standard output as it is, in one write. Adds no line end.
void Print(std::string_view text) noexcept;

// Writes `text` and a line end to standard output, in one write.
void PrintLine(std::string_view text) noexcept;

// Writes `text` to standard error as it is, in one write, with no header and no line end added.
void WriteStderr(std::string_view text) noexcept;

// Writes `parts` back to back to standard error, as one text.
void WriteStderr(std::initializer_list<std::string_view> parts) noexcept;

// Standard logger: "YYYY/MM/DD HH:MM:SS text\n" in local time, on standard error.
void Std(std::string_view text) noexcept;

// Standard logger's fatal variant: writes the line, then ends the process at once with exit
// status 1. Pending clean-ups, destructors and atexit handlers do not run. Only the first fatal
// line of the process is written: a thread that calls Fatal while another one is already ending
// the process waits for the end, so one cause gives one line.
[[noreturn]] void Fatal(std::string_view text) noexcept;

// Creates `path` for writing, or empties it when it exists, with mode 0666 less the umask.
// Error text, e.g. "open mirabelt.log: permission denied".
base::Result<base::UniqueFd> CreateFile(const std::filesystem::path& path);

// Line-header parts of a Logger, combined with |.
enum HeaderFlags : unsigned {
  kDate = 1u << 0,      // 2009/01/23
  kTime = 1u << 1,      // 01:23:23
  kLongFile = 1u << 2,  // /full/path/file.cpp:23:
};

// Where a logging call was written: the source file as the build named it, and the line.
// (std::source_location is not available with every toolchain this builds with; the
// builtins behind it are.)
struct SourceLocation {
  const char* file_name;
  unsigned line;

  static constexpr SourceLocation Current(const char* file_name = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return {file_name, line};
  }
};

// A line logger on a file of its own: every line is the prefix, the header parts selected by the
// flags (local date and time, source location of the call), the text and a line end, written
// unbuffered under the logger's lock. Write errors are ignored: a log line is not worth stopping
// the service. Clock and zone must outlive the logger.
class Logger {
 public:
  Logger(base::UniqueFd file, std::string prefix, unsigned flags,
         const base::Clock& clock = base::SystemClock(),
         const base::TimeZone& zone = base::LocalTimeZone());

  void Output(std::string_view text, SourceLocation where = SourceLocation::Current());

  // The line Output would write at `now` for a call at `where`.
  std::string FormatLine(base::TimePoint now, std::string_view text,
                         const SourceLocation& where) const;

 private:
  base::UniqueFd file_;
  std::string prefix_;
  unsigned flags_;
  const base::Clock* clock_;
  const base::TimeZone* zone_;
  // Keeps the lines of concurrent callers whole; on the heap, so that Logger stays movable.
  std::unique_ptr<base::Mutex> mu_ = std::make_unique<base::Mutex>();
};

}  // namespace platform::log
