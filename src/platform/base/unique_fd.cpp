#include "platform/base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { Reset(); }

int UniqueFd::Reset() {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close fails, so it is never closed twice.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

}  // namespace platform::base
