/*
 * Provides two collectors, one for the process's resource use and one for its build identity.
 * Collect asks the kernel anew at each scrape and keeps no state between scrapes. Its sources fail
 * independently: a helper returns nullopt, and Collect then leaves out the families that depend on
 * it instead of reporting a false zero.
 */
#include "platform/process/process_metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/fd_limit.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/process/proc_stat.hpp"

namespace platform::process {
namespace {

constexpr char kStatPath[] = "/proc/self/stat";
constexpr char kFdDir[] = "/proc/self/fd";

// The whole of a file under /proc (which reports no size); nullopt when it cannot be read.
std::optional<std::string> ReadProcFile(const char* path) {
  base::UniqueFd fd;
  do {
    fd = base::UniqueFd(::open(path, O_RDONLY | O_CLOEXEC));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  // One read may return only part of the file, so the loop runs until read gives 0. An error
  // midway discards the text gathered so far, and the parser never sees a cut line.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Lets unique_ptr close the directory on every return; it is not called for a null pointer.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Entries of /proc/self/fd, the descriptor that reads it included.
std::optional<uint64_t> OpenDescriptors() {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(kFdDir));
  if (!dir) return std::nullopt;
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Skips "." and "..", which are not descriptors. With 0, 1 and 2 open, the result is 4, as the
    // directory's own descriptor counts.
    if (entry->d_name[0] != '.') ++count;
  }
  return count;
}

// When the system booted, in seconds since the epoch: the wall clock less the time since boot.
// The start time in /proc/self/stat counts from boot on the same clock (CLOCK_BOOTTIME). This
// needs no /proc/stat, which a unit with ProcSubset=pid does not show.
std::optional<double> BootTime() {
  timespec wall{}, since_boot{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0) return std::nullopt;
  if (::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return std::nullopt;
  auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
  // Worked out again on each call, so the result follows any change of the wall clock.
  return seconds(wall) - seconds(since_boot);
}

void Collect(metrics::Exposition& out) {
  // sysconf returns -1 on failure, hence the checks for a positive value before either number is
  // used.
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long page_bytes = ::sysconf(_SC_PAGESIZE);
  std::optional<internal::ProcStat> stat;
  if (std::optional<std::string> text = ReadProcFile(kStatPath)) {
    stat = internal::ParseProcStat(*text);
  }
  const std::optional<double> boot_time = BootTime();

  if (stat && ticks_per_second > 0) {
    out.Family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
    // Ticks become seconds: 250 user and 50 system ticks at 100 per second give 3.
    out.Sample("process_cpu_seconds_total", {},
               static_cast<double>(stat->user_ticks + stat->system_ticks) /
                   static_cast<double>(ticks_per_second));
  }
  if (std::optional<uint64_t> open = OpenDescriptors()) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", {}, *open);
  }
  if (const uint64_t limit = base::DescriptorLimit(); limit > 0) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample("process_max_fds", {}, limit);
  }
  // Already in bytes, so this family needs neither the tick rate nor the page size.
  if (stat) {
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.Sample("process_virtual_memory_bytes", {}, stat->virtual_bytes);
  }
  if (stat && page_bytes > 0) {
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    // The kernel counts resident memory in pages: 2000 pages of 4096 bytes are 8192000 bytes.
    out.Sample("process_resident_memory_bytes", {},
               stat->resident_pages * static_cast<uint64_t>(page_bytes));
  }
  if (stat && boot_time && ticks_per_second > 0) {
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    // Boot time plus the start's offset from boot: a boot at 995000 and 450000 ticks at 100 per
    // second give 999500.
    out.Sample("process_start_time_seconds", {},
               static_cast<double>(*boot_time) +
                   static_cast<double>(stat->start_ticks) / static_cast<double>(ticks_per_second));
  }
}

}  // namespace

metrics::Collector ProcessCollector() { return Collect; }

metrics::Collector BuildInfoCollector() {
  return [](metrics::Exposition& out) {
    const BuildInfo build = ThisBuild();
    out.Family("mirabelt_build_info", "gauge",
               "A metric with a constant '1' value labeled by the version and revision that "
               "mirabelt was built from.");
    // The information is in the labels. The explicit uint64_t chooses the Sample overload; a plain
    // 1 would be ambiguous between the three.
    out.Sample("mirabelt_build_info", {{"version", build.version}, {"revision", build.revision}},
               uint64_t{1});
  };
}

}  // namespace platform::process
