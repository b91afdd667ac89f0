#include "platform/log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/base/errno_text.hpp"

namespace platform::log {
namespace {

// Writes all of `text` to `fd`, retrying short writes and interrupted calls. A write longer than
// PIPE_BUF may be split by the kernel, so callers hold the destination's lock around it.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex& StdoutLock() {
  static std::mutex mu;
  return mu;
}

std::mutex& StderrLock() {
  static std::mutex mu;
  return mu;
}

void Locked(std::mutex& mu, int fd, std::string_view text) {
  std::lock_guard lock(mu);
  WriteAll(fd, text);
}

// Local date and/or time of `when` as "YYYY/MM/DD HH:MM:SS " (each part followed by a blank).
std::string Stamp(base::CivilTime local, unsigned flags) {
  char stamp[64];
  int n = 0;
  if (flags & kDate) {
    n += std::snprintf(stamp + n, sizeof stamp - n, "%04d/%02d/%02d ", local.year, local.month,
                       local.day);
  }
  if (flags & kTime) {
    n += std::snprintf(stamp + n, sizeof stamp - n, "%02d:%02d:%02d ", local.hour, local.minute,
                       local.second);
  }
  return std::string(stamp, static_cast<size_t>(n));
}

std::string StdLine(std::string_view text) {
  std::string line = Stamp(base::LocalTimeZone().ToLocal(base::SystemClock().Now()), kDate | kTime);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void Print(std::string_view text) { Locked(StdoutLock(), STDOUT_FILENO, text); }

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  Locked(StdoutLock(), STDOUT_FILENO, line);
}

void WriteStderr(std::string_view text) { Locked(StderrLock(), STDERR_FILENO, text); }

void Std(std::string_view text) { Locked(StderrLock(), STDERR_FILENO, StdLine(text)); }

void Fatal(std::string_view text) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    // Another thread is writing the one fatal line and ending the process.
    for (;;) ::pause();
  }
  Locked(StderrLock(), STDERR_FILENO, StdLine(text));
  ::_exit(1);
}

base::Result<base::UniqueFd> CreateFile(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int code = errno;
    return base::Error{"open " + path.string() + ": " + base::ErrnoText(code), code};
  }
  return base::UniqueFd(fd);
}

Logger::Logger(base::UniqueFd file, std::string prefix, unsigned flags, const base::Clock& clock,
               const base::TimeZone& zone)
    : file_(std::move(file)),
      prefix_(std::move(prefix)),
      flags_(flags),
      clock_(&clock),
      zone_(&zone) {}

std::string Logger::FormatLine(base::TimePoint now, std::string_view text,
                               const SourceLocation& where) const {
  std::string line = prefix_;
  line += Stamp(zone_->ToLocal(now), flags_);
  if (flags_ & kLongFile) {
    line += where.file_name;
    line += ':';
    line += std::to_string(where.line);
    line += ": ";
  }
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::Output(std::string_view text, SourceLocation where) {
  std::string line = FormatLine(clock_->Now(), text, where);
  Locked(*mu_, file_.get(), line);
}

}  // namespace platform::log
