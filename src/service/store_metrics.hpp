#pragma once
// What the partitions writing to the store over HTTP share: its Prometheus families and the
// throttle on the store's refusal texts.
//   mirabelt_influx_writes_total{result="stored"|"retry"|"refused"|"too_large"}
//   mirabelt_influx_write_duration_seconds (histogram)
//   mirabelt_influx_retries_total
//   mirabelt_influx_partitions_waiting (gauge)
// and points_refused, which IngestMetrics shows as mirabelt_points_refused_total{reason="store"}.
// Writes are per batch, not per point, so shared counters cost nothing that shows.
//
// Thread safety: every member may be used from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/metrics/metrics.hpp"

namespace service {

class StoreMetrics {
 public:
  StoreMetrics();

  platform::metrics::SharedCounter writes_stored;
  platform::metrics::SharedCounter writes_retry;
  platform::metrics::SharedCounter writes_refused;
  platform::metrics::SharedCounter writes_too_large;
  platform::metrics::Histogram write_seconds;
  platform::metrics::SharedCounter retries;
  platform::metrics::SharedCounter points_refused;
  platform::metrics::Gauge partitions_waiting;

  // True when a refusal text may be printed at `now` (steady time): at most once a minute,
  // over all partitions.
  bool MayPrintRefusal(std::chrono::nanoseconds now);

  void Collect(platform::metrics::Exposition& out) const;

 private:
  std::atomic<int64_t> last_refusal_print_;
};

}  // namespace service
