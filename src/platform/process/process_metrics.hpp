#pragma once
// Collectors for a metrics::Registry that describe the process itself, under the names and
// meanings that Prometheus client libraries give them, read from /proc/self at each scrape:
//   process_cpu_seconds_total      counter  user and system CPU time
//   process_resident_memory_bytes  gauge    resident set size
//   process_virtual_memory_bytes   gauge    virtual memory size
//   process_open_fds               gauge    open file descriptors
//   process_max_fds                gauge    the soft descriptor limit
//   process_start_time_seconds     gauge    start time, seconds since the epoch
// A family whose source cannot be read at a scrape is left out of that scrape.
//
// And the build's identity: mirabelt_build_info{version="0.1.0",revision="<git describe>"} 1,
// the version being the CMake project's and the revision that of `git describe --always
// --dirty` when the build was configured ("unknown" for a source tree outside git).
//
// Thread safety: the collectors may run on any thread, concurrently.

#include <string_view>

#include "platform/metrics/metrics.hpp"

namespace platform::process {

metrics::Collector ProcessCollector();

struct BuildInfo {
  std::string_view version;
  std::string_view revision;
};

// What this binary was built from.
BuildInfo ThisBuild();

metrics::Collector BuildInfoCollector();

}  // namespace platform::process
