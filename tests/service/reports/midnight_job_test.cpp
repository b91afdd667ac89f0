/*
 * Pins down which local day a midnight run reports on and in which order its two reports are made.
 * ReportDay is checked alone on fixed instants, and RunMidnightReports with callbacks that record
 * their calls. The registered job then runs under a cron scheduler whose waiter moves a fake clock
 * from deadline to deadline, so that nights pass without real waiting. The zones bring in days of
 * 23 and 25 hours, where going back 24 hours can land on the wrong date.
 */
#include "service/job/midnight.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_time.hpp"
#include "platform/cron/scheduler.hpp"
#include "run_log.hpp"
#include "zone_time.hpp"

namespace job {
namespace {

using namespace std::chrono;
using platform::base::TimePoint;
using testing_support::LocalInstant;
using testing_support::NamedZone;

TEST(ReportDayTest, IsTheLocalDayBeforeTheRunsDay) {
  struct Case {
    std::string zone, run, day;
  };
  for (const Case& c : {
           // The first and last second of one local day give the same report day, so the time of
           // the run within its day does not matter. The next two cases step back over a year's
           // end and into a leap February.
           Case{"Asia/Shanghai", "2019-01-03 00:00:00 +0800", "20190102"},
           Case{"Asia/Shanghai", "2019-01-03 23:59:59 +0800", "20190102"},
           Case{"Asia/Shanghai", "2019-01-01 00:00:00 +0800", "20181231"},
           Case{"Asia/Shanghai", "2020-03-01 00:00:00 +0800", "20200229"},
           // After the 23-hour day: 24 hours back is 2019-03-30 23:00, the wrong day.
           Case{"Europe/Berlin", "2019-04-01 00:00:00 +0200", "20190331"},
           Case{"Europe/Berlin", "2019-03-31 00:00:00 +0100", "20190330"},
           // After the 25-hour day.
           Case{"Europe/Berlin", "2019-10-28 00:00:00 +0100", "20191027"},
           // The first instant of a day without midnight, and the night after it (24 hours back
           // from 2018-11-05 00:00 -02 is 2018-11-03 23:00 -03).
           Case{"America/Sao_Paulo", "2018-11-04 01:00:00 -0200", "20181103"},
           Case{"America/Sao_Paulo", "2018-11-05 00:00:00 -0200", "20181104"},
       }) {
    EXPECT_EQ(ReportDay(*NamedZone(c.zone), LocalInstant(c.run)), c.day) << c.zone << " " << c.run;
  }
}

TEST(MidnightReportsTest, CallCountFirstAndNoLatencyReportAfterItsFault) {
  struct Case {
    std::string name;
    bool counter_fails;
    std::vector<std::string> calls;
    bool faulted;
  };
  for (const Case& c : {
           Case{"both", false, {"counter 20190102", "duration 20190102"}, false},
           Case{"call-count report fails", true, {"counter 20190102"}, true},
       }) {
    std::vector<std::string> calls;
    MidnightReports reports{
        .counter =
            [&](const std::string& day) {
              calls.push_back("counter " + day);
              // Thrown after the push, so the failed call still shows in calls; what must be
              // missing is the duration entry after it.
              if (c.counter_fails) throw std::runtime_error("mail refused");
            },
        .duration = [&](const std::string& day) { calls.push_back("duration " + day); }};
    bool faulted = false;
    try {
      RunMidnightReports(reports, *NamedZone("Asia/Shanghai"),
                         LocalInstant("2019-01-03 00:00:00 +0800"));
    } catch (const std::runtime_error&) {
      faulted = true;
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(faulted, c.faulted) << c.name;
  }
}

// Moves the test clock to each deadline; stops after `nights` nights.
class NightByNight final : public platform::cron::Waiter {
 public:
  NightByNight(testing_support::FakeClock& clock, int nights) : clock_(clock), nights_(nights) {}
  Outcome WaitUntil(TimePoint deadline) override {
    // The count is compared before it is lowered: with nights = 3, three waits move the clock and
    // the fourth returns kStopped, which lets Run() come back.
    if (nights_-- == 0) return Outcome::kStopped;
    clock_.Set(deadline);
    return Outcome::kWoken;
  }

 private:
  testing_support::FakeClock& clock_;
  int nights_;
};

TEST(MidnightJobTest, ReportsEachDayOnceAcrossClockChanges) {
  struct Case {
    std::string zone, start;
    std::vector<std::string> days;  // reported, in order of the nights
  };
  for (const Case& c : {
           Case{"Asia/Shanghai", "2019-01-01 12:00:00 +0800", {"20190101", "20190102", "20190103"}},
           Case{"Europe/Berlin", "2019-03-30 12:00:00 +0100", {"20190330", "20190331", "20190401"}},
           Case{"Europe/Berlin", "2019-10-26 12:00:00 +0200", {"20191026", "20191027", "20191028"}},
           Case{"America/Sao_Paulo",
                "2018-11-03 12:00:00 -0300",
                {"20181103", "20181104", "20181105"}},
       }) {
    std::unique_ptr<platform::base::TimeZone> zone = NamedZone(c.zone);
    testing_support::FakeClock clock(LocalInstant(c.start));
    // One night for each expected day, so an extra or a skipped run shows as a wrong list of days.
    NightByNight waiter(clock, static_cast<int>(c.days.size()));
    platform::cron::Scheduler scheduler(*zone, clock, &waiter);
    testing_support::RunLog calls;
    ASSERT_TRUE(
        RegisterMidnightJob(
            scheduler, *zone,
            MidnightReports{.counter = [&](const std::string& day) { calls.Add("counter " + day); },
                            .duration = [&](const std::string& day) { calls.Add(day); }})
            .ok());
    scheduler.Run();
    // Nights may overlap, but within each the call-count report comes first.
    std::vector<std::string> got = calls.WaitFor(2 * c.days.size());
    std::vector<std::string> days;
    for (auto latency = got.begin(); latency != got.end(); ++latency) {
      if (latency->starts_with("counter ")) continue;
      days.push_back(*latency);
      // The search covers only the entries before this latency report and returns `latency` itself
      // when it finds nothing, so inequality means the counter entry for the same day came
      // earlier.
      EXPECT_NE(std::find(got.begin(), latency, "counter " + *latency), latency)
          << c.zone << ": no call-count report before the latency report of " << *latency;
    }
    // Overlapping nights may log out of order. Sorting the YYYYMMDD strings as text puts them in
    // date order, and a day reported twice would still show.
    std::sort(days.begin(), days.end());
    EXPECT_EQ(days, c.days) << c.zone;
  }
}

}  // namespace
}  // namespace job
