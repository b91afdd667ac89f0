/*
 * Counts report runs in memory and writes the totals out when metrics are scraped. A ReportRun
 * lives as long as its builder; its destructor turns the last phase reached into a result and
 * passes it to Record, which bumps one cell of a flat counter array and one histogram. Requests
 * dropped before a run starts go through RecordAbandoned instead. The collectors keep only
 * references and read the current values inside the lambda they return.
 */
#include "service/report_stats.hpp"

#include <string_view>
#include <vector>

namespace service {
namespace {

// The scrape walks these three arrays, so an enumerator left out here would be counted but not
// exported. Their sizes must keep step with kReports, kTriggers and kResults.
constexpr std::array<Report, 2> kAllReports = {Report::kDuration, Report::kCounter};
constexpr std::array<Trigger, 3> kAllTriggers = {Trigger::kHttp, Trigger::kMidnight,
                                                 Trigger::kPreview};
constexpr std::array<ReportResult, 4> kAllResults = {ReportResult::kSent, ReportResult::kRedisError,
                                                     ReportResult::kMailError,
                                                     ReportResult::kAbandoned};

std::string_view Name(Report report) {
  return report == Report::kDuration ? "duration" : "counter";
}

std::string_view Name(Trigger trigger) {
  switch (trigger) {
    case Trigger::kHttp:
      return "http";
    case Trigger::kMidnight:
      return "midnight";
    case Trigger::kPreview:
      return "preview";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "unknown";
}

std::string_view Name(ReportResult result) {
  switch (result) {
    case ReportResult::kSent:
      return "sent";
    case ReportResult::kRedisError:
      return "redis_error";
    case ReportResult::kMailError:
      return "mail_error";
    case ReportResult::kAbandoned:
      return "abandoned";
  }
  return "unknown";
}

platform::metrics::Histogram DurationHistogram() {
  return platform::metrics::Histogram(std::vector<double>(ReportStats::kDurationBounds.begin(),
                                                          ReportStats::kDurationBounds.end()));
}

}  // namespace

// One histogram per report, in the order of the enum, since durations_ is indexed by the
// enumerator's value.
ReportStats::ReportStats() : durations_{DurationHistogram(), DurationHistogram()} {}

// Row-major index: report, then trigger, then result. A counter report at midnight that ends in a
// mail error is (1 * 3 + 1) * 4 + 2 = 18; the largest index is 23, the last of the 24 cells. This
// holds only while the enumerators count up from 0 without gaps.
size_t ReportStats::Cell(Report report, Trigger trigger, ReportResult result) {
  return (static_cast<size_t>(report) * kTriggers + static_cast<size_t>(trigger)) * kResults +
         static_cast<size_t>(result);
}

// The two updates are separate, so a scrape between them can see the run counted but its duration
// still missing.
void ReportStats::Record(Report report, Trigger trigger, ReportResult result,
                         std::chrono::steady_clock::duration took) noexcept {
  runs_[Cell(report, trigger, result)].Add();
  // Fractional seconds, the unit of kDurationBounds: 350 ms is observed as 0.35.
  durations_[static_cast<size_t>(report)].Observe(std::chrono::duration<double>(took).count());
}

void ReportStats::RecordAbandoned(Report report, Trigger trigger) noexcept {
  // The histogram is left alone, so the counter's total for a report can exceed its histogram's
  // count.
  runs_[Cell(report, trigger, ReportResult::kAbandoned)].Add();
}

uint64_t ReportStats::Count(Report report, Trigger trigger, ReportResult result) const {
  return runs_[Cell(report, trigger, result)].Value();
}

platform::metrics::Histogram::Snapshot ReportStats::Durations(Report report) const {
  return durations_[static_cast<size_t>(report)].Read();
}

// The clock starts here; work done before the object exists is not in the duration.
ReportRun::ReportRun(ReportStats& stats, Report report, Trigger trigger)
    : stats_(stats), report_(report), trigger_(trigger), start_(std::chrono::steady_clock::now()) {}

// A builder that returns early without calling Sent() is counted as failed too, by the phase it
// had reached. Record is noexcept, so nothing is thrown from here while an exception unwinds.
ReportRun::~ReportRun() {
  ReportResult result = ReportResult::kSent;
  if (phase_ == Phase::kReading) result = ReportResult::kRedisError;
  if (phase_ == Phase::kMailing) result = ReportResult::kMailError;
  stats_.Record(report_, trigger_, result, std::chrono::steady_clock::now() - start_);
}

platform::metrics::Collector ReportCollector(const ReportStats& stats,
                                             const platform::redis::Pool& pool) {
  return [&stats, &pool](platform::metrics::Exposition& out) {
    out.Family("mirabelt_reports_total", "counter",
               "Report runs, by report, by trigger and by how they ended.");
    // All 24 combinations are written, zeros included, so a series exists before its first event.
    // The cells are read one by one while runs go on, not as one frozen picture.
    for (Report report : kAllReports) {
      for (Trigger trigger : kAllTriggers) {
        for (ReportResult result : kAllResults) {
          out.Sample(
              "mirabelt_reports_total",
              {{"report", Name(report)}, {"trigger", Name(trigger)}, {"result", Name(result)}},
              stats.Count(report, trigger, result));
        }
      }
    }
    out.Family("mirabelt_report_duration_seconds", "histogram",
               "Time from a report run's start until its mail has gone or a fault ended it.");
    for (Report report : kAllReports) {
      out.HistogramSamples("mirabelt_report_duration_seconds", {{"report", Name(report)}},
                           stats.Durations(report));
    }
    out.Family("mirabelt_redis_pool_active", "gauge",
               "Redis connections borrowed or being dialled now.");
    out.Sample("mirabelt_redis_pool_active", {}, static_cast<uint64_t>(pool.active()));
    out.Family("mirabelt_redis_pool_waiting", "gauge",
               "Report runs waiting for a Redis connection now.");
    out.Sample("mirabelt_redis_pool_waiting", {}, static_cast<uint64_t>(pool.waiting()));
  };
}

platform::metrics::Collector ReportRunsCollector(const platform::work::WorkQueue& workers) {
  return [&workers](platform::metrics::Exposition& out) {
    // One Stats() result feeds both gauges; with two calls, a run that left the queue in between
    // could show up in both or in neither.
    const platform::work::WorkQueueStats stats = workers.Stats();
    out.Family("mirabelt_report_runs_running", "gauge",
               "Report runs in progress, over HTTP and at midnight.");
    out.Sample("mirabelt_report_runs_running", {}, static_cast<int64_t>(stats.running));
    out.Family("mirabelt_report_runs_waiting", "gauge",
               "Complete report requests and midnight runs waiting for a free worker.");
    out.Sample("mirabelt_report_runs_waiting", {}, static_cast<int64_t>(stats.queued));
  };
}

}  // namespace service
