/*
 * Adds up the per-partition cells into process-wide totals and writes them as metric families,
 * followed by the store's own families when a store is given.
 */
#include "service/ingest_metrics.hpp"

namespace service {

void IngestMetrics::Collect(platform::metrics::Exposition& out, const StoreMetrics* store) const {
  // The sum lives for one call and is rebuilt from the cells each time, so repeated scrapes count
  // nothing twice: partitions with 3 and 4 points sent give 7 on every scrape until a cell grows.
  // A counter added to IngestCells must also be added in the loop below, or its total stays 0.
  IngestCells sum;
  partitions_.ForEach([&](int32_t, const IngestCells& cells) {
    sum.decode_errors.Add(cells.decode_errors.Value());
    sum.points_sent.Add(cells.points_sent.Value());
    sum.refused_key.Add(cells.refused_key.Value());
    sum.refused_line.Add(cells.refused_line.Value());
    sum.udp_datagrams_sent.Add(cells.udp_datagrams_sent.Value());
    sum.udp_bytes_sent.Add(cells.udp_bytes_sent.Value());
  });
  out.Family("mirabelt_kafka_decode_errors_total", "counter",
             "Kafka messages whose value did not decode cleanly as a span list.");
  out.Sample("mirabelt_kafka_decode_errors_total", {}, sum.decode_errors.Value());
  out.Family("mirabelt_points_sent_total", "counter", "api_info points written to InfluxDB.");
  out.Sample("mirabelt_points_sent_total", {}, sum.points_sent.Value());
  out.Family("mirabelt_points_refused_total", "counter",
             "api_info points skipped because they cannot be sent at all.");
  out.Sample("mirabelt_points_refused_total", {{"reason", "key_too_long"}},
             sum.refused_key.Value());
  out.Sample("mirabelt_points_refused_total", {{"reason", "line_too_long"}},
             sum.refused_line.Value());
  // This sample belongs to the refused family opened above, so it must come before the next Family
  // call. Without a store the "store" reason is absent, not 0.
  if (store != nullptr) {
    out.Sample("mirabelt_points_refused_total", {{"reason", "store"}},
               store->points_refused.Value());
  }
  out.Family("mirabelt_udp_datagrams_sent_total", "counter",
             "UDP datagrams handed to the kernel for InfluxDB.");
  out.Sample("mirabelt_udp_datagrams_sent_total", {}, sum.udp_datagrams_sent.Value());
  out.Family("mirabelt_udp_bytes_sent_total", "counter",
             "Payload bytes of the UDP datagrams handed to the kernel for InfluxDB.");
  out.Sample("mirabelt_udp_bytes_sent_total", {}, sum.udp_bytes_sent.Value());
  if (store != nullptr) store->Collect(out);
}

}  // namespace service
