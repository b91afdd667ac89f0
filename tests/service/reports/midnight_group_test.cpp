/*
 * Drives the midnight job through sessions and claims of partition 0 and checks which night is
 * mailed, how often and what is recorded. A test calls SessionStarted, then Claimed with a fake
 * record, then RunMidnight; Claimed may also queue a catch-up that mails on a worker thread.
 * Reports only note their names in a list behind a mutex. Tests that let a catch-up run stop its
 * queue before they read that list, and the others claim at a time when there is nothing to catch
 * up.
 */
#include "service/job/midnight_group.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fake_time.hpp"
#include "platform/work/work_queue.hpp"

namespace job {
namespace {

using namespace std::chrono;
using testing_support::FakeClock;
using testing_support::FixedOffsetZone;

// 2019-01-03 00:00:00 in UTC+8, the midnight that reports 20190102.
const platform::base::TimePoint kMidnight = sys_days{2019y / 1 / 2} + 16h;

// Partition 0's record as a claim keeps it: what was committed, and every record asked for.
class FakeRecord final : public service::PartitionRecord {
 public:
  explicit FakeRecord(std::string committed, bool refuse = false)
      : committed_(std::move(committed)), refuse_(refuse) {}
  // Stays at the constructor's text whatever Record is given, so a second run that answers
  // kAlreadySent must know it from the group's own memory.
  std::string Committed() const override { return committed_; }
  platform::base::MaybeError Record(std::string_view metadata) override {
    std::lock_guard lock(mu_);
    // Noted before the refusal, so recorded() lists attempts, including those the broker turned
    // down.
    recorded_.emplace_back(metadata);
    if (refuse_) return platform::base::Error{"Broker: Group rebalance in progress"};
    return std::nullopt;
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }

 private:
  const std::string committed_;
  const bool refuse_;
  std::mutex mu_;
  std::vector<std::string> recorded_;
};

// A member's midnight job with mails that are only noted.
class MidnightGroupTest : public ::testing::Test {
 protected:
  // Each call replaces the group, so a reference from an earlier call is no longer valid. Metrics
  // needs a call to this first.
  MidnightGroup& Group(milliseconds rebalance_wait = milliseconds(60000)) {
    group_ = std::make_unique<MidnightGroup>(
        MidnightGroup::Options{.catchup = 6h, .rebalance_wait = rebalance_wait}, clock_, zone_,
        MidnightReports{.counter = [this](const std::string& day) { Note("counter " + day); },
                        .duration = [this](const std::string& day) { Note("duration " + day); }},
        catchups_);
    return *group_;
  }
  // Called from the thread that runs RunMidnight and from the catch-up workers, hence the lock.
  void Note(std::string call) {
    std::lock_guard lock(mu_);
    mails_.push_back(std::move(call));
  }
  std::vector<std::string> Mails() {
    std::lock_guard lock(mu_);
    return mails_;
  }
  // Every catch-up started so far has ended.
  void DrainCatchups() { ASSERT_TRUE(catchups_.Stop(steady_clock::now() + 10s).ok()); }
  std::string Metrics() {
    platform::metrics::Exposition out;
    group_->Collect(out);
    return out.text();
  }

  FakeClock clock_{kMidnight};
  FixedOffsetZone zone_{8h};
  platform::work::WorkQueue catchups_{{.name = "catchup", .workers = 2}};
  std::mutex mu_;
  std::vector<std::string> mails_;
  // Declared last so that it is destroyed before the clock, zone, queue and mail list it was built
  // on.
  std::unique_ptr<MidnightGroup> group_;
};

// The order matters in the comparisons: the counter report goes out before the duration report.
const std::vector<std::string> kNightMails = {"counter 20190102", "duration 20190102"};

TEST(MidnightRecordTest, RoundTripsAndIgnoresOtherMetadata) {
  EXPECT_EQ(MidnightRecord("20190102"), "midnight:20190102");
  EXPECT_EQ(RecordedDay("midnight:20190102"), "20190102");
  EXPECT_EQ(RecordedDay(""), std::nullopt);
  EXPECT_EQ(RecordedDay("something else"), std::nullopt);
}

TEST_F(MidnightGroupTest, TheHolderMailsOnceAndRecordsTheDay) {
  MidnightGroup& group = Group();
  FakeRecord record("midnight:20190101");
  // At this hour the latest midnight is 23 h old, beyond the 6 h of catch-up, and its day 20190101
  // is recorded, so Claimed mails nothing and the run below is the only sender.
  clock_.Set(kMidnight - 1h);  // claimed the evening before
  group.SessionStarted(true);
  group.Claimed(record);
  clock_.Set(kMidnight);
  EXPECT_EQ(group.RunMidnight(kMidnight), MidnightResult::kSent);
  EXPECT_EQ(Mails(), kNightMails);
  EXPECT_EQ(record.recorded(), std::vector<std::string>{"midnight:20190102"});
  EXPECT_EQ(group.RunMidnight(kMidnight), MidnightResult::kAlreadySent);
  EXPECT_EQ(Mails(), kNightMails);
  const std::string metrics = Metrics();
  EXPECT_NE(metrics.find("mirabelt_midnight_runs_total{result=\"sent\"} 1\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("mirabelt_midnight_runs_total{result=\"already_sent\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("mirabelt_midnight_partition0_held 1\n"), std::string::npos) << metrics;
  group.Released();
  EXPECT_NE(Metrics().find("mirabelt_midnight_partition0_held 0\n"), std::string::npos);
}

TEST_F(MidnightGroupTest, AMemberWithoutPartitionZeroMailsNothing) {
  MidnightGroup& group = Group();
  group.SessionStarted(false);
  EXPECT_EQ(group.RunMidnight(kMidnight), MidnightResult::kSkippedNotHolder);
  EXPECT_TRUE(Mails().empty());
}

TEST_F(MidnightGroupTest, AMemberThatGainsPartitionZeroCatchesUpWithinTheCatchUpTime) {
  struct Case {
    std::string name;
    nanoseconds after_midnight;
    std::string committed;
    std::vector<std::string> mails;
    std::vector<std::string> recorded;
  };
  const std::vector<std::string> none;
  // The catch-up time excludes its end: 6h - 1s still mails and exactly 6h does not. The last case
  // has a night missing from the record but is almost a day late, so that night is left out.
  for (const Case& c : {
           Case{"unrecorded, 8 s after", 8s, "", kNightMails, {"midnight:20190102"}},
           Case{"the night before recorded",
                8s,
                "midnight:20190101",
                kNightMails,
                {"midnight:20190102"}},
           Case{"just inside", 6h - 1s, "", kNightMails, {"midnight:20190102"}},
           Case{"already recorded", 8s, "midnight:20190102", none, none},
           Case{"too late", 6h, "", none, none},
           Case{"just before the next midnight", 24h - 1s, "midnight:20190101", none, none},
       }) {
    SCOPED_TRACE(c.name);
    mails_.clear();
    clock_.Set(kMidnight + c.after_midnight);
    // Stopping a queue is how a case waits for its catch-up, so each case needs a queue of its
    // own, and a group built on it.
    platform::work::WorkQueue queue({.name = "catchup", .workers = 1});
    MidnightGroup group(
        {.catchup = 6h}, clock_, zone_,
        MidnightReports{.counter = [this](const std::string& d) { Note("counter " + d); },
                        .duration = [this](const std::string& d) { Note("duration " + d); }},
        queue);
    FakeRecord record(c.committed);
    group.SessionStarted(true);
    group.Claimed(record);
    // The claim's catch-up runs on the worker, so the mails and the record are read only after
    // Stop has seen it end. The deadline is in real time, not on the fake clock.
    ASSERT_TRUE(queue.Stop(steady_clock::now() + 10s).ok());
    EXPECT_EQ(Mails(), c.mails);
    EXPECT_EQ(record.recorded(), c.recorded);
    // record is declared after group and so is destroyed first; the claim is released while it
    // still exists.
    group.Released();
  }
}

TEST_F(MidnightGroupTest, ARunDuringARebalanceWaitsForTheNewAssignment) {
  MidnightGroup& group = Group();
  FakeRecord record("");
  // Between two generations at midnight.
  std::future<MidnightResult> run =
      std::async(std::launch::async, [&] { return group.RunMidnight(kMidnight); });
  group.SessionStarted(true);
  // The clock stands at midnight and nothing is recorded, so this claim starts a catch-up for the
  // same night the run is about to mail.
  group.Claimed(record);
  const MidnightResult result = run.get();
  DrainCatchups();
  // The run and the catch-up of the claim share the night: one of them mails.
  EXPECT_TRUE(result == MidnightResult::kSent || result == MidnightResult::kAlreadySent);
  EXPECT_EQ(Mails(), kNightMails);
  EXPECT_EQ(record.recorded(), std::vector<std::string>{"midnight:20190102"});
}

TEST_F(MidnightGroupTest, ARebalanceThatOutlastsTheWaitLeavesTheNightToTheNextHolder) {
  // The wait is cut to 20 ms because both runs below end without a claim.
  MidnightGroup& group = Group(milliseconds(20));
  group.SessionStarted(true);  // partition 0 assigned, its claim not begun yet
  // Being assigned partition 0 is not enough to mail: until Claimed hands over the record, the run
  // cannot tell whether the night was already sent.
  EXPECT_EQ(group.RunMidnight(kMidnight), MidnightResult::kSkippedNotHolder);
  group.SessionEnded();
  EXPECT_EQ(group.RunMidnight(kMidnight), MidnightResult::kSkippedNotHolder);
  EXPECT_TRUE(Mails().empty());
}

TEST_F(MidnightGroupTest, ARefusedRecordStillKeepsThisMemberFromMailingTwice) {
  MidnightGroup& group = Group();
  clock_.Set(kMidnight - 1h);  // claimed the evening before: no catch-up
  FakeRecord record("midnight:20190101", /*refuse=*/true);
  group.SessionStarted(true);
  group.Claimed(record);
  EXPECT_EQ(group.RunMidnight(kMidnight), MidnightResult::kSent);
  EXPECT_EQ(group.RunMidnight(kMidnight), MidnightResult::kAlreadySent);
  EXPECT_EQ(Mails(), kNightMails);
  // One entry shows that the refused record is not tried again by the second run.
  EXPECT_EQ(record.recorded(), std::vector<std::string>{"midnight:20190102"});
}

TEST_F(MidnightGroupTest, AFaultOfAReportLeavesTheNightUnrecorded) {
  // An hour before midnight the previous midnight is 23 h past, so the empty record starts no
  // catch-up and the throwing report is reached only through RunMidnight.
  clock_.Set(kMidnight - 1h);
  MidnightGroup group({.catchup = 6h}, clock_, zone_,
                      MidnightReports{.counter =
                                          [](const std::string&) {
                                            // The counter report comes first, so its exception
                                            // also keeps the duration report from running, and the
                                            // mail list stays empty.
                                            throw std::runtime_error("SendEmail: smtp: refused");
                                          },
                                      .duration = [this](const std::string& d) { Note(d); }},
                      catchups_);
  FakeRecord record("");
  group.SessionStarted(true);
  group.Claimed(record);
  // The exception reaches the caller, and the day is recorded only after both reports, so the
  // record still shows the night as unsent.
  EXPECT_THROW(group.RunMidnight(kMidnight), std::runtime_error);
  EXPECT_TRUE(Mails().empty());
  EXPECT_TRUE(record.recorded().empty());
  group.Released();
}

}  // namespace
}  // namespace job
