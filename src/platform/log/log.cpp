/*
 * Formats log lines and writes them, along with plain text, straight to file descriptors with
 * writev(2). The writers describe their output as a list of string views, the line loggers through
 * LineParts, and pass it to Locked, which holds the destination's mutex while WriteAll and
 * WriteGathered push out the bytes. Standard output and standard error have one process-wide mutex
 * each, and a Logger has its own. Write failures are dropped, since the callers get no result.
 */
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <span>
#include <string>

#include "platform/base/errno_text.hpp"

namespace platform::log {
namespace {

// Writes `parts` (at most kMaxParts of them) to `fd` back to back, retrying short writes and
// interrupted calls.
constexpr size_t kMaxParts = 16;

void WriteGathered(int fd, std::span<const std::string_view> parts) noexcept {
  std::array<iovec, kMaxParts> iov;
  size_t count = 0;
  for (std::string_view part : parts) {
    // Empty parts are left out, so an empty text makes no system call and each queued iovec has
    // bytes to write.
    if (!part.empty()) iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = iov.data();
  while (count > 0) {
    ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto written = static_cast<size_t>(n);
    // Skips the pieces that went out whole, then moves the first unfinished one forward. With
    // pieces of 5 and 3 bytes and 6 written, the second resumes at offset 1 with 2 bytes left.
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
}

// Writes all of `parts` to `fd` back to back, in one write when the kernel takes it whole. A
// write longer than PIPE_BUF may be split by the kernel, so callers hold the destination's lock
// around it.
void WriteAll(int fd, std::span<const std::string_view> parts) noexcept {
  while (!parts.empty()) {
    // Forty parts go out in groups of 16, 16 and 8, as many as the iovec array takes.
    const size_t n = std::min(parts.size(), kMaxParts);
    WriteGathered(fd, parts.first(n));
    parts = parts.subspan(n);
  }
}

base::Mutex& StdoutLock() {
  static base::Mutex mu;
  return mu;
}

base::Mutex& StderrLock() {
  static base::Mutex mu;
  return mu;
}

void Locked(base::Mutex& mu, int fd, std::span<const std::string_view> parts) noexcept {
  base::MutexLock lock(mu);
  WriteAll(fd, parts);
}

// The pieces of one line: prefix, header parts, text and a line end unless the text has one.
// Built without allocating, in buffers of its own, so it is neither copied nor moved.
class LineParts {
 public:
  // At most six parts are added (prefix, stamp, file, line number, text, line end), so the array
  // of eight has room. The views point at the caller's strings and at this object's buffers; both
  // must live until the line is written.
  LineParts(std::string_view prefix, unsigned flags, base::CivilTime local, std::string_view text,
            const SourceLocation& where) noexcept {
    Add(prefix);
    int n = 0;
    if (flags & kDate) {
      n += std::snprintf(stamp_ + n, sizeof stamp_ - n, "%04d/%02d/%02d ", local.year, local.month,
                         local.day);
    }
    if (flags & kTime) {
      n += std::snprintf(stamp_ + n, sizeof stamp_ - n, "%02d:%02d:%02d ", local.hour, local.minute,
                         local.second);
    }
    // With neither flag set n is 0 and Add drops the empty view, so the unfilled stamp_ is not
    // read.
    Add(std::string_view(stamp_, static_cast<size_t>(n)));
    if (flags & kLongFile) {
      Add(where.file_name);
      line_number_[0] = ':';
      // The end bound keeps two bytes back for the colon and blank that follow the digits.
      char* end =
          std::to_chars(line_number_ + 1, line_number_ + sizeof line_number_ - 2, where.line).ptr;
      *end++ = ':';
      *end++ = ' ';
      Add(std::string_view(line_number_, static_cast<size_t>(end - line_number_)));
    }
    Add(text);
    // last_char_ belongs to the last non-empty part, so empty text after a header still gets a
    // line end.
    if (last_char_ != '\n') Add("\n");
  }
  LineParts(const LineParts&) = delete;
  LineParts& operator=(const LineParts&) = delete;

  std::span<const std::string_view> parts() const { return {parts_.data(), count_}; }

 private:
  void Add(std::string_view part) {
    if (part.empty()) return;
    parts_[count_++] = part;
    last_char_ = part.back();
  }

  char stamp_[64];
  char line_number_[16];
  std::array<std::string_view, 8> parts_;
  size_t count_ = 0;
  char last_char_ = '\0';
};

base::CivilTime LocalNow() noexcept {
  return base::LocalTimeZone().ToLocal(base::SystemClock().Now());
}

}  // namespace

void Print(std::string_view text) noexcept {
  const std::string_view parts[] = {text};
  Locked(StdoutLock(), STDOUT_FILENO, parts);
}

void PrintLine(std::string_view text) noexcept {
  const std::string_view parts[] = {text, "\n"};
  Locked(StdoutLock(), STDOUT_FILENO, parts);
}

void WriteStderr(std::string_view text) noexcept {
  const std::string_view parts[] = {text};
  Locked(StderrLock(), STDERR_FILENO, parts);
}

void WriteStderr(std::initializer_list<std::string_view> parts) noexcept {
  Locked(StderrLock(), STDERR_FILENO, {parts.begin(), parts.size()});
}

void Std(std::string_view text) noexcept {
  // The empty SourceLocation has a null file name, which LineParts would turn into a string_view
  // if kLongFile were among these flags.
  LineParts line("", kDate | kTime, LocalNow(), text, SourceLocation{});
  Locked(StderrLock(), STDERR_FILENO, line.parts());
}

void Fatal(std::string_view text) noexcept {
  static std::atomic<bool> ending{false};
  // Exactly one caller sees false here. pause returns after a signal handler has run, hence the
  // loop around it.
  if (ending.exchange(true)) {
    // Another thread is writing the one fatal line and ending the process.
    for (;;) ::pause();
  }
  LineParts line("", kDate | kTime, LocalNow(), text, SourceLocation{});
  Locked(StderrLock(), STDERR_FILENO, line.parts());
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
  LineParts line(prefix_, flags_, zone_->ToLocal(now), text, where);
  std::string out;
  for (std::string_view part : line.parts()) out.append(part);
  return out;
}

void Logger::Output(std::string_view text, SourceLocation where) {
  // The clock is read before the lock is taken, so lines of concurrent callers may land slightly
  // out of time order.
  LineParts line(prefix_, flags_, zone_->ToLocal(clock_->Now()), text, where);
  Locked(*mu_, file_.get(), line.parts());
}

}  // namespace platform::log
