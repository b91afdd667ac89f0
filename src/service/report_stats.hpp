#pragma once
// What the report runs count: every run of a report builder, by report, by trigger and by how it
// ended, and how long it took; and the collector that shows these, with the Redis pool's
// occupancy, on the metrics endpoint:
//
//   mirabelt_reports_total{report="duration|counter",trigger="http|midnight|preview",
//                          result="sent|redis_error|mail_error|abandoned"}       counter
//   mirabelt_report_duration_seconds{report="duration|counter"}       histogram
//   mirabelt_redis_pool_active, mirabelt_redis_pool_waiting            gauges
//
// A run ends "sent" once its mail has gone, "redis_error" when a fault ends it while the day's
// statistics are read and composed (no mail was tried), and "mail_error" when the delivery
// fails (a step that the run's deadline cuts short fails like any other). A request whose
// client went away before a worker took it ends "abandoned": no run starts, nothing is read or
// mailed, and it has no duration. Its duration is measured on the steady clock from the
// builder's start to that end. A preview (composed for the
// admin listener, never mailed) ends "sent" once its answer is composed.
//
// Thread safety: Record and the collector may run in any number of threads at once; the cells
// are atomic, and a scrape reads them without stopping the runs.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/metrics/metrics.hpp"
#include "platform/redis/pool.hpp"
#include "platform/work/work_queue.hpp"

namespace service {

enum class Report { kDuration, kCounter };
enum class Trigger { kHttp, kMidnight, kPreview };
enum class ReportResult { kSent, kRedisError, kMailError, kAbandoned };

class ReportStats {
 public:
  // Upper bounds of the duration histogram, in seconds: report runs take from about 10 ms (a
  // few keys, a local mail server) to minutes (a large database, a slow mail server).
  static constexpr std::array<double, 14> kDurationBounds = {
      0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

  ReportStats();
  ReportStats(const ReportStats&) = delete;
  ReportStats& operator=(const ReportStats&) = delete;

  void Record(Report report, Trigger trigger, ReportResult result,
              std::chrono::steady_clock::duration took) noexcept;

  // A request dropped unrun: its client went away before a worker took it.
  void RecordAbandoned(Report report, Trigger trigger) noexcept;

  uint64_t Count(Report report, Trigger trigger, ReportResult result) const;
  platform::metrics::Histogram::Snapshot Durations(Report report) const;

 private:
  static constexpr size_t kReports = 2;
  static constexpr size_t kTriggers = 3;
  static constexpr size_t kResults = 4;
  static size_t Cell(Report report, Trigger trigger, ReportResult result);

  std::array<platform::metrics::SharedCounter, kReports * kTriggers * kResults> runs_;
  std::array<platform::metrics::Histogram, kReports> durations_;
};

// Counts one report run: created when the builder starts, told when the mail is being sent and
// when it has gone; records the run when destroyed, also when a fault unwinds the builder.
class ReportRun {
 public:
  ReportRun(ReportStats& stats, Report report, Trigger trigger);
  ~ReportRun();
  ReportRun(const ReportRun&) = delete;
  ReportRun& operator=(const ReportRun&) = delete;

  // The statistics are read and the text is composed: a fault from now on is the mail's.
  void Mailing() { phase_ = Phase::kMailing; }
  // The mail has gone.
  void Sent() { phase_ = Phase::kSent; }

 private:
  enum class Phase { kReading, kMailing, kSent };
  ReportStats& stats_;
  const Report report_;
  const Trigger trigger_;
  const std::chrono::steady_clock::time_point start_;
  Phase phase_ = Phase::kReading;
};

// A collector of the report metrics above. Reads `stats` and `pool` at every scrape; both must
// outlive the registry it is added to.
platform::metrics::Collector ReportCollector(const ReportStats& stats,
                                             const platform::redis::Pool& pool);

// A collector of the report workers' occupancy: mirabelt_report_runs_running and
// mirabelt_report_runs_waiting (gauges), over HTTP and at midnight together. Reads `workers` at
// every scrape; it must outlive the registry it is added to.
platform::metrics::Collector ReportRunsCollector(const platform::work::WorkQueue& workers);

}  // namespace service
