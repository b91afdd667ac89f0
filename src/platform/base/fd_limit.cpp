/*
 * Reads the soft descriptor limit and raises it as far as the hard limit, or the kernel's ceiling,
 * allows.
 */
#include "platform/base/fd_limit.hpp"

#include <sys/resource.h>

#include <fstream>

namespace platform::base {
namespace {

// Linux refuses RLIM_INFINITY for RLIMIT_NOFILE; its ceiling is fs.nr_open.
constexpr char kNrOpenPath[] = "/proc/sys/fs/nr_open";
constexpr rlim_t kNrOpenDefault = 1 << 20;

// Falls back to 1 << 20 (1048576) when the file cannot be read or yields zero.
rlim_t KernelMaximum() {
  std::ifstream in(kNrOpenPath);
  rlim_t value = 0;
  if (in >> value && value > 0) return value;
  return kNrOpenDefault;
}

}  // namespace

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? KernelMaximum() : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised{.rlim_cur = wanted, .rlim_max = limit.rlim_max};
    // The local copy changes only on success, so a refused raise still returns the limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
  }
  return limit.rlim_cur;
}

uint64_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

}  // namespace platform::base
