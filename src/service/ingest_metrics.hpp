#pragma once
// The ingestion counters: a cell per partition, written by that partition's task alone, and
// their sums as Prometheus families.
//
// Thread safety: IngestMetrics::ForPartition and Collect from any thread (they take a lock, once
// per claim and once per scrape); the cells are written lock-free by their partition's task.

#include <cstdint>

#include "platform/metrics/metrics.hpp"
#include "service/store_metrics.hpp"

namespace service {

// The ingestion counters of one partition, written by its task alone.
struct IngestCells {
  platform::metrics::Counter decode_errors;       // messages whose value did not decode cleanly
  platform::metrics::Counter points_sent;         // points whose write went out
  platform::metrics::Counter refused_key;         // points refused: series key too long
  platform::metrics::Counter refused_line;        // points refused: line too long for a datagram
  platform::metrics::Counter udp_datagrams_sent;  // datagrams the socket took
  platform::metrics::Counter udp_bytes_sent;      // their payload bytes
};

// The cells of every partition this process has consumed, kept across group sessions, and
// their sum as Prometheus families:
//   mirabelt_kafka_decode_errors_total, mirabelt_points_sent_total,
//   mirabelt_points_refused_total{reason="key_too_long"|"line_too_long"},
//   mirabelt_udp_datagrams_sent_total, mirabelt_udp_bytes_sent_total;
// with `store` (the HTTP path), its families too, and the refusals of the store as
// mirabelt_points_refused_total{reason="store"}.
class IngestMetrics {
 public:
  IngestCells& ForPartition(int32_t partition) { return partitions_.For(partition); }
  // Writes the families into `out`; a collector for a platform::metrics::Registry.
  void Collect(platform::metrics::Exposition& out, const StoreMetrics* store = nullptr) const;

 private:
  platform::metrics::KeyedCells<int32_t, IngestCells> partitions_;
};

}  // namespace service
