/*
 * Keeps the store-write metrics and limits how often refusal texts are printed. The throttle is a
 * single atomic timestamp that callers compete to advance, so it needs no lock.
 */
#include "service/store_metrics.hpp"

#include <limits>

namespace service {
namespace {

constexpr std::chrono::nanoseconds kRefusalPrintInterval = std::chrono::minutes(1);
// Marks that nothing was printed yet. It is compared for equality before any subtraction, since
// subtracting the minimum from a time of zero or more would overflow.
constexpr int64_t kNeverPrinted = std::numeric_limits<int64_t>::min();

}  // namespace

StoreMetrics::StoreMetrics()
    : write_seconds({0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}),
      last_refusal_print_(kNeverPrinted) {}

bool StoreMetrics::MayPrintRefusal(std::chrono::nanoseconds now) {
  int64_t last = last_refusal_print_.load(std::memory_order_relaxed);
  // With a last print at 10 s, a call at 69 s gets false and one at 70 s may print.
  while (last == kNeverPrinted || now.count() - last >= kRefusalPrintInterval.count()) {
    // On failure `last` is reloaded and the interval tested again: a thread that lost the race
    // sees the winner's time and returns false, while a spurious failure just retries.
    if (last_refusal_print_.compare_exchange_weak(last, now.count(), std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void StoreMetrics::Collect(platform::metrics::Exposition& out) const {
  out.Family("mirabelt_influx_writes_total", "counter",
             "Write requests to the store over HTTP, by what became of them.");
  out.Sample("mirabelt_influx_writes_total", {{"result", "stored"}}, writes_stored.Value());
  out.Sample("mirabelt_influx_writes_total", {{"result", "retry"}}, writes_retry.Value());
  out.Sample("mirabelt_influx_writes_total", {{"result", "refused"}}, writes_refused.Value());
  out.Sample("mirabelt_influx_writes_total", {{"result", "too_large"}}, writes_too_large.Value());
  out.Family("mirabelt_influx_write_duration_seconds", "histogram",
             "Time from sending a write request to the store to its answer.");
  out.HistogramSamples("mirabelt_influx_write_duration_seconds", {}, write_seconds.Read());
  out.Family("mirabelt_influx_retries_total", "counter",
             "Batches sent to the store again after a failed write.");
  out.Sample("mirabelt_influx_retries_total", {}, retries.Value());
  out.Family("mirabelt_influx_partitions_waiting", "gauge",
             "Partitions whose batch waits for the store to take it.");
  out.Sample("mirabelt_influx_partitions_waiting", {}, partitions_waiting.Value());
}

}  // namespace service
