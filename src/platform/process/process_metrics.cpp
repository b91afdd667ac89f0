#include "platform/process/process_metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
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
constexpr char kSystemStatPath[] = "/proc/stat";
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

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Entries of /proc/self/fd, the descriptor that reads it included.
std::optional<uint64_t> OpenDescriptors() {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(kFdDir));
  if (!dir) return std::nullopt;
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') ++count;
  }
  return count;
}

void Collect(metrics::Exposition& out) {
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long page_bytes = ::sysconf(_SC_PAGESIZE);
  std::optional<internal::ProcStat> stat;
  if (std::optional<std::string> text = ReadProcFile(kStatPath)) {
    stat = internal::ParseProcStat(*text);
  }
  std::optional<uint64_t> boot_time;
  if (std::optional<std::string> text = ReadProcFile(kSystemStatPath)) {
    boot_time = internal::ParseBootTime(*text);
  }

  if (stat && ticks_per_second > 0) {
    out.Family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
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
  if (stat) {
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.Sample("process_virtual_memory_bytes", {}, stat->virtual_bytes);
  }
  if (stat && page_bytes > 0) {
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample("process_resident_memory_bytes", {},
               stat->resident_pages * static_cast<uint64_t>(page_bytes));
  }
  if (stat && boot_time && ticks_per_second > 0) {
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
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
    out.Sample("mirabelt_build_info", {{"version", build.version}, {"revision", build.revision}},
               uint64_t{1});
  };
}

}  // namespace platform::process
