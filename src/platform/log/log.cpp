#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

std::string StdLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}

void Std(std::string_view text) { WriteAll(STDERR_FILENO, StdLine(text)); }

void Fatal(std::string_view text) {
  WriteAll(STDERR_FILENO, StdLine(text));
  ::_exit(1);
}

}  // namespace platform::log
