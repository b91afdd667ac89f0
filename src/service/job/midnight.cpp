/*
 * Works out which local day a nightly run covers and hands that day to the two report callbacks.
 * The stamp is computed once per run, so both reports name the same date.
 */
#include "service/job/midnight.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

namespace job {

std::string ReportDay(const platform::base::TimeZone& zone, platform::base::TimePoint run) {
  const platform::base::CivilTime local = zone.ToLocal(run);
  // Subtracting on sys_days counts whole calendar days, so month and year ends carry: local
  // 2019-03-01 gives 2019-02-28, stamped "20190228".
  const std::chrono::year_month_day yesterday{
      std::chrono::sys_days{std::chrono::year{local.year} / local.month / local.day} -
      std::chrono::days{1}};
  // With a four-digit year, eight digits and the terminating null take 9 of the 16 bytes.
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02u", static_cast<int>(yesterday.year()),
                static_cast<unsigned>(yesterday.month()), static_cast<unsigned>(yesterday.day()));
  return stamp;
}

void RunMidnightReports(const MidnightReports& reports, const platform::base::TimeZone& zone,
                        platform::base::TimePoint run) {
  const std::string day = ReportDay(zone, run);
  reports.counter(day);
  reports.duration(day);
}

platform::base::MaybeError RegisterMidnightJob(platform::cron::Scheduler& scheduler,
                                               const platform::base::TimeZone& zone,
                                               MidnightReports reports) {
  return scheduler.AddFunc("@midnight", "midnight",
                           [&zone, reports = std::move(reports)](platform::base::TimePoint now) {
                             RunMidnightReports(reports, zone, now);
                           });
}

}  // namespace job
