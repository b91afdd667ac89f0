#include "platform/log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace platform::log {
namespace {

// Writes all of `text` to `fd`, retrying short writes and interrupted calls.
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

// Local date and/or time of `when` as "YYYY/MM/DD HH:MM:SS " (each part followed by a blank).
std::string Stamp(std::chrono::system_clock::time_point when, unsigned flags) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  size_t n = 0;
  if (flags & kDate) n += std::strftime(stamp + n, sizeof stamp - n, "%Y/%m/%d ", &local);
  if (flags & kTime) n += std::strftime(stamp + n, sizeof stamp - n, "%H:%M:%S ", &local);
  return std::string(stamp, n);
}

std::string StdLine(std::string_view text) {
  std::string line = Stamp(std::chrono::system_clock::now(), kDate | kTime);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

// System error texts in the lower-case form that error messages embed ("permission denied").
std::string ErrorText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}

void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void Std(std::string_view text) { WriteAll(STDERR_FILENO, StdLine(text)); }

void Fatal(std::string_view text) {
  WriteAll(STDERR_FILENO, StdLine(text));
  ::_exit(1);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CreateFileResult CreateFile(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return {.file = std::nullopt, .error = "open " + path.string() + ": " + ErrorText(errno)};
  return {.file = File(fd), .error = {}};
}

Logger::Logger(File file, std::string prefix, unsigned flags, Clock clock)
    : file_(std::move(file)), prefix_(std::move(prefix)), flags_(flags), clock_(std::move(clock)) {}

std::string Logger::FormatLine(std::chrono::system_clock::time_point now, std::string_view text,
                               const SourceLocation& where) const {
  std::string line = prefix_;
  line += Stamp(now, flags_);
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
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  WriteAll(file_.fd(), FormatLine(now, text, where));
}

}  // namespace platform::log
