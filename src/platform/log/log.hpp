#pragma once
// Process-wide output: the standard logger on standard error, plain printing on standard output,
// and line loggers on a file of their own (the service log).
//
// Thread safety: every function here may be called from any thread. Each call issues exactly one
// write(2), so lines of different threads never interleave, though they may come in any order.
// Nothing is buffered in user space, so a fatal exit loses nothing that was written before it.
// A Logger may be shared between threads for the same reason; it holds no mutable state.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::log {

// Writes `text` to standard output as it is, in one write. Adds no line end.
void Print(std::string_view text);

// Writes `text` and a line end to standard output, in one write.
void PrintLine(std::string_view text);

// Writes `text` to standard error as it is, in one write, with no header and no line end added.
void WriteStderr(std::string_view text);

// Standard logger: "YYYY/MM/DD HH:MM:SS text\n" in local time, on standard error.
void Std(std::string_view text);

// Standard logger's fatal variant: writes the line, then ends the process at once with exit
// status 1. Pending clean-ups, destructors and atexit handlers do not run.
[[noreturn]] void Fatal(std::string_view text);

// An open file descriptor, closed on destruction. Move-only.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct CreateFileResult {
  std::optional<File> file;  // set on success
  std::string error;         // on failure, e.g. "open mirabelt.log: permission denied"
};

// Creates `path` for writing, or empties it when it exists, with mode 0666 less the umask.
CreateFileResult CreateFile(const std::filesystem::path& path);

// Line-header parts of a Logger, combined with |.
enum HeaderFlags : unsigned {
  kDate = 1u << 0,      // 2009/01/23
  kTime = 1u << 1,      // 01:23:23
  kLongFile = 1u << 2,  // /full/path/file.cpp:23:
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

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
// flags (local date and time, source location of the call), the text and a line end, written in
// one unbuffered write. Write errors are ignored: a log line is not worth stopping the service.
class Logger {
 public:
  // An empty `clock` reads the system clock.
  Logger(File file, std::string prefix, unsigned flags, Clock clock = {});

  void Output(std::string_view text, SourceLocation where = SourceLocation::Current());

  // The line Output would write at `now` for a call at `where`.
  std::string FormatLine(std::chrono::system_clock::time_point now, std::string_view text,
                         const SourceLocation& where) const;

 private:
  File file_;
  std::string prefix_;
  unsigned flags_;
  Clock clock_;
};

}  // namespace platform::log
