#pragma once
// The midnight job shared by a consumer group (MIRABELT_MIDNIGHT=group): every instance may run
// it, and each night's reports are mailed by the one member that holds partition 0 of the topic
// in the group's current generation.
//
// The record: once the holder has mailed a night's reports it commits partition 0's offset with
// the metadata "midnight:<day stamp>", and every later commit of the partition carries it. A
// member that gains partition 0 reads it; when the last midnight lies less than the catch-up time
// back and its reports are not recorded, it mails them (a member that died just before midnight
// is covered by the one that takes its partition over). At midnight a member that is between two
// generations (the group rebalances) waits for its new assignment, up to the rebalance time-out.
//
// What can still go wrong: a holder that mails and dies before the record is committed leaves
// the night unrecorded, and the next holder mails it again. No night is lost while some member
// gains partition 0 within the catch-up time.
//
// Thread safety: every member may be called from any thread. The consumer's handler tells it of
// partition 0 (service/partition_zero.hpp); the scheduler's runs call RunMidnight.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/mutex.hpp"
#include "platform/base/result.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/work/work_queue.hpp"
#include "service/job/midnight.hpp"
#include "service/partition_zero.hpp"

namespace job {

// The metadata text that records `day` as mailed, and the day that a metadata text records.
std::string MidnightRecord(std::string_view day);
std::optional<std::string> RecordedDay(std::string_view metadata);

// How long after the last local midnight `local` lies (its local time of day; a night whose
// clock change moves midnight is off by the change, which a catch-up time of hours absorbs).
std::chrono::seconds SinceMidnight(const platform::base::CivilTime& local);

enum class MidnightResult {
  kSent,              // this member held partition 0 at midnight and mailed
  kSkippedNotHolder,  // another member held partition 0 at midnight
  kCaughtUp,          // this member gained partition 0 after an unrecorded midnight and mailed
  kAlreadySent,       // the night's reports were recorded as sent already
};
std::string_view ResultLabel(MidnightResult result);

class MidnightGroup final : public service::PartitionZeroWatch {
 public:
  struct Options {
    std::chrono::nanoseconds catchup = std::chrono::hours(6);
    // The longest wait at midnight for the assignment of a generation that is forming.
    std::chrono::milliseconds rebalance_wait{60000};
  };

  // Catch-ups run as tasks of `catchups`. `zone`, `clock` and `catchups` must outlive the object,
  // and the object every run it starts.
  MidnightGroup(Options options, const platform::base::Clock& clock,
                const platform::base::TimeZone& zone, MidnightReports reports,
                platform::work::WorkQueue& catchups);
  MidnightGroup(const MidnightGroup&) = delete;
  MidnightGroup& operator=(const MidnightGroup&) = delete;

  // service::PartitionZeroWatch. Claimed starts a catch-up when the last midnight is less than
  // the catch-up time back and its reports are not recorded.
  void SessionStarted(bool holds_partition0) override EXCLUDES(mu_);
  void SessionEnded() override EXCLUDES(mu_);
  void Claimed(service::PartitionRecord& record) override EXCLUDES(mu_);
  void Released() override EXCLUDES(mu_);

  // The night's run at `run`: waits while the group rebalances, then mails the reports of
  // ReportDay(zone, run) when this member holds partition 0 and they are not recorded. A fault
  // of a report passes on to the caller, and the night is left unrecorded.
  MidnightResult RunMidnight(platform::base::TimePoint run) EXCLUDES(mu_, run_mu_);

  // The night's run of a member that gained partition 0 after `day`'s midnight.
  void CatchUp(const std::string& day) EXCLUDES(mu_, run_mu_);

  // mirabelt_midnight_runs_total{result}, and mirabelt_midnight_partition0_held (1 or 0). A
  // gain of partition 0 within the catch-up time that finds the night recorded counts as
  // already_sent.
  void Collect(platform::metrics::Exposition& out) const EXCLUDES(mu_);

 private:
  enum class Standing { kBetween, kHolderPending, kHolder, kNotHolder };

  // Mails `day`'s reports unless they are recorded (or mailed by this member), then records
  // them. kAlreadySent, or `mailed`; empty when this member no longer holds partition 0.
  std::optional<MidnightResult> MailOnce(const std::string& day, MidnightResult mailed)
      EXCLUDES(mu_, run_mu_);
  void Count(MidnightResult result);

  const Options options_;
  const platform::base::Clock& clock_;
  const platform::base::TimeZone& zone_;
  const MidnightReports reports_;
  platform::work::WorkQueue& catchups_;

  // Held through a whole mailing, so that a night's run and a catch-up never mail side by side.
  platform::base::Mutex run_mu_;  // taken before mu_
  mutable platform::base::Mutex mu_;
  platform::base::CondVar standing_changed_;
  Standing standing_ GUARDED_BY(mu_) = Standing::kBetween;
  service::PartitionRecord* record_ GUARDED_BY(mu_) = nullptr;  // while kHolder
  // The last day recorded in partition 0's metadata (as read when it was claimed, or as this
  // member recorded it), and the last day this member mailed.
  std::optional<std::string> recorded_ GUARDED_BY(mu_);
  std::optional<std::string> mailed_ GUARDED_BY(mu_);

  std::atomic<uint64_t> counts_[4] = {};
};

}  // namespace job
