#pragma once
// An owned file descriptor, closed on destruction. Move-only; not shared between threads.

#include <utility>

namespace platform::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the descriptor is the caller's from now on.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now (if any); returns close(2)'s errno, 0 on success.
  int Reset();

 private:
  int fd_ = -1;
};

}  // namespace platform::base
