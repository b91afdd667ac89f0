/*
 * Mails a night's reports from the one group member that holds partition 0. The consumer's
 * callbacks move standing_ and record_ under mu_ and wake a midnight run that waits for its
 * assignment. RunMidnight and the catch-up queued by Claimed both end in MailOnce, which lets one
 * mailing through at a time and then records the day with the partition.
 */
#include "service/job/midnight_group.hpp"

#include <exception>
#include <utility>

#include "platform/log/log.hpp"

namespace job {
namespace {

constexpr std::string_view kRecordPrefix = "midnight:";

// The enumerators' values, 0 to 3, are the slots of counts_; a new result needs a larger array, a
// label and a place in Collect's list.
size_t IndexOf(MidnightResult result) { return static_cast<size_t>(result); }

}  // namespace

std::string MidnightRecord(std::string_view day) {
  return std::string(kRecordPrefix) + std::string(day);
}

std::optional<std::string> RecordedDay(std::string_view metadata) {
  // Metadata without the prefix records no day. "midnight:20190102" gives "20190102"; the rest of
  // the text is not checked to be a date.
  if (!metadata.starts_with(kRecordPrefix)) return std::nullopt;
  return std::string(metadata.substr(kRecordPrefix.size()));
}

// 05:30:10 gives 18000 + 1800 + 10 = 19810 seconds.
std::chrono::seconds SinceMidnight(const platform::base::CivilTime& local) {
  return std::chrono::hours(local.hour) + std::chrono::minutes(local.minute) +
         std::chrono::seconds(local.second);
}

std::string_view ResultLabel(MidnightResult result) {
  switch (result) {
    case MidnightResult::kSent:
      return "sent";
    case MidnightResult::kSkippedNotHolder:
      return "skipped_not_holder";
    case MidnightResult::kCaughtUp:
      return "caught_up";
    case MidnightResult::kAlreadySent:
      return "already_sent";
  }
  return "sent";
}

MidnightGroup::MidnightGroup(Options options, const platform::base::Clock& clock,
                             const platform::base::TimeZone& zone, MidnightReports reports,
                             platform::work::WorkQueue& catchups)
    : options_(options),
      clock_(clock),
      zone_(zone),
      reports_(std::move(reports)),
      catchups_(catchups) {}

void MidnightGroup::SessionStarted(bool holds_partition0) {
  platform::base::MutexLock lock(mu_);
  // An assigned partition is only pending until Claimed brings the record that a mailing needs.
  standing_ = holds_partition0 ? Standing::kHolderPending : Standing::kNotHolder;
  standing_changed_.SignalAll();
}

void MidnightGroup::SessionEnded() {
  platform::base::MutexLock lock(mu_);
  standing_ = Standing::kBetween;
  record_ = nullptr;
  standing_changed_.SignalAll();
}

void MidnightGroup::Claimed(service::PartitionRecord& record) {
  const std::optional<std::string> recorded = RecordedDay(record.Committed());
  const platform::base::TimePoint now = clock_.Now();
  const std::string day = ReportDay(zone_, now);
  {
    platform::base::MutexLock lock(mu_);
    standing_ = Standing::kHolder;
    record_ = &record;
    // Overwritten even when nothing was recorded, so that a day read under an earlier claim does
    // not linger; mailed_ stays.
    recorded_ = recorded;
    standing_changed_.SignalAll();
  }
  // With a catch-up time of 6 hours, a claim at 05:59:59 goes on and one at 06:00:00 returns.
  if (SinceMidnight(zone_.ToLocal(now)) >= options_.catchup) return;
  if (recorded == day) {
    Count(MidnightResult::kAlreadySent);
    return;
  }
  // A queue that no longer takes work is stopping the service: the next holder catches up.
  (void)catchups_.Submit([this, day] { CatchUp(day); });
}

void MidnightGroup::Released() {
  // Waits here while MailOnce is using the record, which the claim's owner destroys after this
  // call.
  platform::base::MutexLock lock(mu_);
  standing_ = Standing::kBetween;
  record_ = nullptr;
  standing_changed_.SignalAll();
}

MidnightResult MidnightGroup::RunMidnight(platform::base::TimePoint run) {
  const std::string day = ReportDay(zone_, run);
  bool holder = false;
  {
    // Fixed once, so that repeated wake-ups do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + options_.rebalance_wait;
    platform::base::MutexLock lock(mu_);
    while ((standing_ == Standing::kBetween || standing_ == Standing::kHolderPending) &&
           standing_changed_.WaitUntil(mu_, deadline)) {
    }
    // Read under the same lock after the wait, so a claim that arrives right at the deadline still
    // counts.
    holder = standing_ == Standing::kHolder;
  }
  // Still between generations at the deadline: whoever gains partition 0 catches up.
  std::optional<MidnightResult> result;
  // mu_ is free by now, so the partition may be lost before MailOnce checks again; its empty
  // result then counts as skipped.
  if (holder) result = MailOnce(day, MidnightResult::kSent);
  if (!result) result = MidnightResult::kSkippedNotHolder;
  Count(*result);
  return *result;
}

// Faults stop here, since a queued task has no caller to take them. Unlike a midnight run, a
// catch-up that finds the partition gone counts nothing.
void MidnightGroup::CatchUp(const std::string& day) {
  try {
    if (std::optional<MidnightResult> result = MailOnce(day, MidnightResult::kCaughtUp)) {
      Count(*result);
    }
  } catch (const std::exception& e) {
    platform::log::Std("midnight catch-up " + day + ": " + e.what());
  } catch (...) {
    platform::log::Std("midnight catch-up " + day + ": unknown fault");
  }
}

std::optional<MidnightResult> MidnightGroup::MailOnce(const std::string& day,
                                                      MidnightResult mailed) {
  platform::base::MutexLock run_lock(run_mu_);
  {
    platform::base::MutexLock lock(mu_);
    // Checked after run_mu_ is held, because waiting out another mailing may have changed the
    // standing or sent this day.
    if (standing_ != Standing::kHolder) return std::nullopt;
    if (recorded_ == day || mailed_ == day) return MidnightResult::kAlreadySent;
  }
  // Mailed without mu_, so that the consumer's callbacks need not wait. A fault in either report
  // leaves mailed_ unset, and a later attempt sends both again.
  reports_.counter(day);
  reports_.duration(day);
  platform::base::MutexLock lock(mu_);
  // Set before recording, so that a failed record does not make this member mail the day twice.
  mailed_ = day;
  // The claim stays while record_ is set: Released takes mu_ before it lets go.
  if (record_ == nullptr) {
    platform::log::Std("midnight " + day + ": mailed, but partition 0 was lost before the record");
    return mailed;
  }
  if (platform::base::MaybeError error = record_->Record(MidnightRecord(day)); !error.ok()) {
    platform::log::Std("midnight " + day + ": mailed, but not recorded: " + error->text);
  } else {
    recorded_ = day;
  }
  return mailed;
}

void MidnightGroup::Count(MidnightResult result) {
  counts_[IndexOf(result)].fetch_add(1, std::memory_order_relaxed);
}

void MidnightGroup::Collect(platform::metrics::Exposition& out) const {
  bool holder = false;
  {
    // Holds mu_ just for the copy, not while the samples are written. A pending claim still shows
    // as 0.
    platform::base::MutexLock lock(mu_);
    holder = standing_ == Standing::kHolder;
  }
  out.Family("mirabelt_midnight_partition0_held", "gauge",
             "1 while this member holds partition 0 and so mails the reports at midnight.");
  out.Sample("mirabelt_midnight_partition0_held", {}, static_cast<int64_t>(holder ? 1 : 0));
  out.Family("mirabelt_midnight_runs_total", "counter",
             "Nights' runs of the shared midnight job, by what each came to.");
  for (MidnightResult result : {MidnightResult::kSent, MidnightResult::kSkippedNotHolder,
                                MidnightResult::kCaughtUp, MidnightResult::kAlreadySent}) {
    out.Sample("mirabelt_midnight_runs_total", {{"result", ResultLabel(result)}},
               counts_[IndexOf(result)].load(std::memory_order_relaxed));
  }
}

}  // namespace job
