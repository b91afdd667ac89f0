#include "platform/cron/scheduler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_time.hpp"
#include "platform/base/mutex.hpp"
#include "platform/cron/schedule.hpp"
#include "platform/fault/fault.hpp"
#include "platform/work/work_queue.hpp"
#include "run_log.hpp"
#include "support.hpp"
#include "zone_time.hpp"

namespace platform::cron {
namespace {

using namespace std::chrono;
using base::TimePoint;
using testing_support::LocalInstant;
using testing_support::LocalText;
using testing_support::NamedZone;
using testing_support::RunLog;

TEST(ScheduleTest, MidnightIsTheFirstInstantOfTheNextLocalDay) {
  struct Case {
    std::string zone, after, next;
  };
  for (const Case& c : {
           Case{"Asia/Shanghai", "2019-01-02 12:00:00 +0800", "2019-01-03 00:00:00 +0800"},
           Case{"Asia/Shanghai", "2019-01-03 00:00:00 +0800", "2019-01-04 00:00:00 +0800"},
           Case{"Asia/Shanghai", "2019-01-02 23:59:59 +0800", "2019-01-03 00:00:00 +0800"},
           // Berlin: the 23-hour day and the 25-hour day, and the midnights around them.
           Case{"Europe/Berlin", "2019-03-30 12:00:00 +0100", "2019-03-31 00:00:00 +0100"},
           Case{"Europe/Berlin", "2019-03-31 00:00:00 +0100", "2019-04-01 00:00:00 +0200"},
           Case{"Europe/Berlin", "2019-03-31 01:59:59 +0100", "2019-04-01 00:00:00 +0200"},
           Case{"Europe/Berlin", "2019-10-27 00:00:00 +0200", "2019-10-28 00:00:00 +0100"},
           Case{"Europe/Berlin", "2019-10-27 02:30:00 +0200", "2019-10-28 00:00:00 +0100"},
           Case{"Europe/Berlin", "2019-10-27 02:30:00 +0100", "2019-10-28 00:00:00 +0100"},
           // Sao Paulo, 2018-11-04 has no midnight: its first instant is 01:00.
           Case{"America/Sao_Paulo", "2018-11-03 00:00:00 -0300", "2018-11-04 01:00:00 -0200"},
           Case{"America/Sao_Paulo", "2018-11-03 23:59:59 -0300", "2018-11-04 01:00:00 -0200"},
           Case{"America/Sao_Paulo", "2018-11-04 01:00:00 -0200", "2018-11-05 00:00:00 -0200"},
           // Sao Paulo, 2019-02-17: midnight -02 falls back into the day before.
           Case{"America/Sao_Paulo", "2019-02-16 00:00:00 -0200", "2019-02-17 00:00:00 -0300"},
           Case{"America/Sao_Paulo", "2019-02-16 23:30:00 -0300", "2019-02-17 00:00:00 -0300"},
           // Havana shows midnight twice on 2019-11-03: one day, one start.
           Case{"America/Havana", "2019-11-03 00:00:00 -0400", "2019-11-04 00:00:00 -0500"},
           Case{"America/Havana", "2019-11-03 00:00:00 -0500", "2019-11-04 00:00:00 -0500"},
           Case{"America/Havana", "2019-03-09 18:00:00 -0500", "2019-03-10 01:00:00 -0400"},
       }) {
    std::unique_ptr<base::TimeZone> zone = NamedZone(c.zone);
    base::Result<Schedule> midnight = ParseSchedule("@midnight");
    ASSERT_TRUE(midnight);
    const TimePoint next = midnight->Next(*zone, LocalInstant(c.after) + milliseconds{250});
    EXPECT_EQ(LocalText(*zone, next), c.next) << c.zone << " after " << c.after;
  }
}

TEST(ScheduleTest, UnderstandsOnlyTheDailySpecs) {
  struct Case {
    std::string schedule_text;
    bool valid;
  };
  for (const Case& c : {
           Case{"@midnight", true},
           Case{"@daily", true},
           Case{"", false},
           Case{"@hourly", false},
           Case{"0 0 0 * * *", false},
           Case{"@midnight ", false},
           Case{"@MIDNIGHT", false},
       }) {
    base::Result<Schedule> schedule = ParseSchedule(c.schedule_text);
    EXPECT_EQ(schedule.ok(), c.valid) << c.schedule_text;
    if (!schedule) {
      EXPECT_EQ(schedule.error().text, "unsupported schedule \"" + c.schedule_text +
                                           "\": only @midnight and @daily are understood");
    }
  }
}

// Counts the job threads started, synchronously in the starting thread.
class StartCounter {
 public:
  StartCounter() {
    fault::SetThreadStartHookForTesting([this](std::string_view name) {
      if (name.starts_with("cron ")) ++started_;
      return fail_ && name.starts_with("cron ") ? EAGAIN : 0;
    });
  }
  ~StartCounter() { fault::SetThreadStartHookForTesting({}); }
  size_t started() const { return started_; }
  void FailStarts() { fail_ = true; }
  void AllowStarts() { fail_ = false; }

 private:
  std::atomic<size_t> started_{0};
  std::atomic<bool> fail_{false};
};

// A waiter that moves the test clock instead of waiting: each wait takes the next step of the
// script, and the loop stops when the script is done.
class ScriptedWaiter final : public Waiter {
 public:
  enum class Step {
    kOnTime,     // the clock reaches the deadline (a little after it)
    kEarly,      // woken ten minutes before the deadline
    kSuspended,  // the machine sleeps through the deadline and wakes three days later
  };
  ScriptedWaiter(testing_support::FakeClock& clock, std::vector<Step> script,
                 const base::TimeZone& zone)
      : clock_(clock), script_(std::move(script)), zone_(zone) {}

  Outcome WaitUntil(TimePoint deadline) override {
    deadlines_.push_back(LocalText(zone_, deadline));
    if (next_ == script_.size()) return Outcome::kStopped;
    switch (script_[next_++]) {
      case Step::kOnTime:
        clock_.Set(deadline + milliseconds{3});
        break;
      case Step::kEarly:
        clock_.Set(deadline - minutes{10});
        break;
      case Step::kSuspended:
        clock_.Set(deadline + days{3} + hours{5});
        break;
    }
    return Outcome::kWoken;
  }
  const std::vector<std::string>& deadlines() const { return deadlines_; }

 private:
  testing_support::FakeClock& clock_;
  std::vector<Step> script_;
  size_t next_ = 0;
  const base::TimeZone& zone_;
  std::vector<std::string> deadlines_;
};

using Step = ScriptedWaiter::Step;

TEST(SchedulerTest, RunsTheMidnightJobOncePerLocalDay) {
  struct Case {
    std::string name, zone, start;
    std::vector<Step> script;
    std::vector<std::string> deadlines;  // what the loop waited for, in order
    std::vector<std::string> runs;       // the `now` each run was given, in order
  };
  for (const Case& c : {
           Case{"Shanghai, two nights",
                "Asia/Shanghai",
                "2019-01-02 15:00:00 +0800",
                {Step::kOnTime, Step::kOnTime},
                {"2019-01-03 00:00:00 +0800", "2019-01-04 00:00:00 +0800",
                 "2019-01-05 00:00:00 +0800"},
                {"2019-01-03 00:00:00 +0800", "2019-01-04 00:00:00 +0800"}},
           Case{"Berlin, spring change",
                "Europe/Berlin",
                "2019-03-30 20:00:00 +0100",
                {Step::kOnTime, Step::kOnTime},
                {"2019-03-31 00:00:00 +0100", "2019-04-01 00:00:00 +0200",
                 "2019-04-02 00:00:00 +0200"},
                {"2019-03-31 00:00:00 +0100", "2019-04-01 00:00:00 +0200"}},
           Case{"Berlin, autumn change",
                "Europe/Berlin",
                "2019-10-26 20:00:00 +0200",
                {Step::kOnTime, Step::kOnTime},
                {"2019-10-27 00:00:00 +0200", "2019-10-28 00:00:00 +0100",
                 "2019-10-29 00:00:00 +0100"},
                {"2019-10-27 00:00:00 +0200", "2019-10-28 00:00:00 +0100"}},
           Case{"Sao Paulo, skipped midnight",
                "America/Sao_Paulo",
                "2018-11-03 20:00:00 -0300",
                {Step::kOnTime, Step::kOnTime},
                {"2018-11-04 01:00:00 -0200", "2018-11-05 00:00:00 -0200",
                 "2018-11-06 00:00:00 -0200"},
                {"2018-11-04 01:00:00 -0200", "2018-11-05 00:00:00 -0200"}},
           Case{"woken early: nothing runs, the same deadline again",
                "Asia/Shanghai",
                "2019-01-02 15:00:00 +0800",
                {Step::kEarly, Step::kOnTime},
                {"2019-01-03 00:00:00 +0800", "2019-01-03 00:00:00 +0800",
                 "2019-01-04 00:00:00 +0800"},
                {"2019-01-03 00:00:00 +0800"}},
           Case{"suspended through three midnights: one run, none made up",
                "Europe/Berlin",
                "2019-01-02 15:00:00 +0100",
                {Step::kSuspended, Step::kOnTime},
                {"2019-01-03 00:00:00 +0100", "2019-01-07 00:00:00 +0100",
                 "2019-01-08 00:00:00 +0100"},
                {"2019-01-06 05:00:00 +0100", "2019-01-07 00:00:00 +0100"}},
           Case{"started at midnight: that midnight is not run",
                "Asia/Shanghai",
                "2019-01-03 00:00:00 +0800",
                {},
                {"2019-01-04 00:00:00 +0800"},
                {}},
       }) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<base::TimeZone> zone = NamedZone(c.zone);
    testing_support::FakeClock clock(LocalInstant(c.start));
    ScriptedWaiter waiter(clock, c.script, *zone);
    RunLog runs;
    StartCounter starts;
    Scheduler scheduler(*zone, clock, &waiter);
    ASSERT_TRUE(scheduler
                    .AddFunc("@midnight", "midnight",
                             [&](TimePoint now) { runs.Add(LocalText(*zone, now)); })
                    .ok());
    scheduler.Run();

    EXPECT_EQ(waiter.deadlines(), c.deadlines);
    // Every run was started by the time Run returned; wait until each has recorded itself.
    std::vector<std::string> got = runs.WaitFor(starts.started());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.runs);
  }
}

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    reader_ = fault::StartThread("stderr reader", [this, fd = fds[0]] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
    });
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);  // closes the pipe's last write end: the reader ends
    ::close(saved_);
    reader_.join();
  }
  // Everything written so far, once it contains `needle` (or after 30 s without it).
  std::string WaitFor(const std::string& needle) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 30s, [&] { return text_.find(needle) != std::string::npos; });
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

volatile int after_throw = 0;

__attribute__((noinline)) void ThrowDeep(int depth) {
  if (depth == 0) throw std::runtime_error("report server gone");
  ThrowDeep(depth - 1);
  after_throw = after_throw + 1;  // not reached; keeps the recursion from becoming a loop
}

TEST(SchedulerTest, AFaultIsLoggedWithItsTraceAndLaterRunsGoOn) {
  std::unique_ptr<base::TimeZone> zone = NamedZone("Asia/Shanghai");
  testing_support::FakeClock clock(LocalInstant("2019-01-02 15:00:00 +0800"));
  ScriptedWaiter waiter(clock, {Step::kOnTime, Step::kOnTime, Step::kOnTime}, *zone);
  RunLog runs;
  StartCounter starts;
  Scheduler scheduler(*zone, clock, &waiter);
  ASSERT_TRUE(scheduler
                  .AddFunc("@daily", "nightly",
                           [&](TimePoint now) {
                             const std::string day = LocalText(*zone, now).substr(0, 10);
                             runs.Add(day);
                             if (day == "2019-01-03") ThrowDeep(3);
                           })
                  .ok());

  StderrCapture stderr_capture;
  scheduler.Run();
  std::vector<std::string> got = runs.WaitFor(starts.started());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"2019-01-03", "2019-01-04", "2019-01-05"}));

  const std::string logged = stderr_capture.WaitFor("ThrowDeep");
  const size_t entry = logged.find("cron: job nightly: report server gone\n");
  ASSERT_NE(entry, std::string::npos) << logged;
  // "YYYY/MM/DD HH:MM:SS " before the entry.
  ASSERT_GE(entry, 20u);
  EXPECT_EQ(logged[entry - 1], ' ');
  EXPECT_EQ(logged[entry - 20 + 4], '/');
  EXPECT_NE(logged.find("ThrowDeep", entry), std::string::npos);
}

TEST(SchedulerTest, ARunThatCannotStartIsLoggedAndTheNextOneRuns) {
  std::unique_ptr<base::TimeZone> zone = NamedZone("Asia/Shanghai");
  testing_support::FakeClock clock(LocalInstant("2019-01-02 15:00:00 +0800"));
  RunLog runs;
  StartCounter starts;
  // The first run finds no thread to spare; the second starts normally.
  class FailFirst final : public Waiter {
   public:
    FailFirst(testing_support::FakeClock& clock, StartCounter& starts)
        : clock_(clock), starts_(starts) {}
    Outcome WaitUntil(TimePoint deadline) override {
      if (waits_ == 2) return Outcome::kStopped;
      if (waits_++ == 0) {
        starts_.FailStarts();
      } else {
        starts_.AllowStarts();
      }
      clock_.Set(deadline);
      return Outcome::kWoken;
    }

   private:
    testing_support::FakeClock& clock_;
    StartCounter& starts_;
    int waits_ = 0;
  } waiter(clock, starts);
  Scheduler scheduler(*zone, clock, &waiter);
  ASSERT_TRUE(scheduler
                  .AddFunc("@midnight", "nightly",
                           [&](TimePoint now) { runs.Add(LocalText(*zone, now).substr(0, 10)); })
                  .ok());

  StderrCapture stderr_capture;
  scheduler.Run();
  EXPECT_EQ(runs.WaitFor(1), std::vector<std::string>{"2019-01-04"});
  EXPECT_NE(stderr_capture.WaitFor("not run").find(
                "cron: job nightly not run: start thread cron nightly: resource temporarily "
                "unavailable\n"),
            std::string::npos);
}

TEST(SchedulerTest, AnInvalidSpecRegistersNothing) {
  std::unique_ptr<base::TimeZone> zone = NamedZone("UTC");
  testing_support::FakeClock clock(LocalInstant("2019-01-02 15:00:00 +0000"));
  ScriptedWaiter waiter(clock, {Step::kEarly}, *zone);
  StartCounter starts;
  Scheduler scheduler(*zone, clock, &waiter);
  base::MaybeError error = scheduler.AddFunc("* * *", "bad", [](TimePoint) { std::abort(); });
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error->text,
            "unsupported schedule \"* * *\": only @midnight and @daily are understood");
  scheduler.Run();
  // With no entry the loop waits for ever, and a wake finds nothing due.
  EXPECT_EQ(waiter.deadlines().size(), 2u);
  EXPECT_EQ(starts.started(), 0u);
}

// Moves the clock to the first deadline, so that one run starts, then waits until the scheduler
// interrupts it, and then wakes once with the clock three days on, as a waiter that does not
// stop the loop itself would; only the wait after that stops the loop.
class OneRunThenHold final : public Waiter {
 public:
  explicit OneRunThenHold(testing_support::FakeClock& clock) : clock_(clock) {}
  Outcome WaitUntil(TimePoint deadline) override {
    base::MutexLock lock(mu_);
    if (!moved_) {
      moved_ = true;
      clock_.Set(deadline);
      return Outcome::kWoken;
    }
    while (!interrupted_) changed_.Wait(mu_);
    if (woke_after_interrupt_) return Outcome::kStopped;
    woke_after_interrupt_ = true;
    clock_.Set(deadline + days{3});
    return Outcome::kWoken;
  }
  void Interrupt() override {
    {
      base::MutexLock lock(mu_);
      interrupted_ = true;
    }
    changed_.SignalAll();
  }
  // Waits until Interrupt has been called: the stop has begun.
  void WaitForInterrupt() {
    base::MutexLock lock(mu_);
    while (!interrupted_) changed_.Wait(mu_);
  }

 private:
  testing_support::FakeClock& clock_;
  base::Mutex mu_;
  base::CondVar changed_;
  bool moved_ GUARDED_BY(mu_) = false;
  bool interrupted_ GUARDED_BY(mu_) = false;
  bool woke_after_interrupt_ GUARDED_BY(mu_) = false;
};

// A job that records its start, waits until the test opens the gate, and records its end.
struct GatedJob {
  RunLog log;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  Job Body() {
    return [this](TimePoint) {
      log.Add("started");
      opened.wait();
      log.Add("ended");
    };
  }
};

// Stops `scheduler` from another thread while `job`'s run waits at its gate, opens the gate once
// the stop has begun, and gives what Stop returned.
size_t StopDuringTheRun(Scheduler& scheduler, OneRunThenHold& waiter, GatedJob& job) {
  size_t left = 1;
  std::thread stopper = fault::StartThread(
      "stopper", [&] { left = scheduler.Stop(std::chrono::steady_clock::now() + 60s); });
  waiter.WaitForInterrupt();
  job.gate.set_value();
  stopper.join();
  return left;
}

// Holds the one worker of `queue` with `other`'s run until its gate opens; true once that run
// has started there.
bool Occupy(work::WorkQueue& queue, GatedJob& other) {
  if (!queue.Submit([&other] { other.Body()(TimePoint{}); }).ok()) return false;
  return other.log.WaitFor(1) == std::vector<std::string>{"started"};
}

TEST(SchedulerStopTest, WaitsForTheRunInProgressAndStartsNoMore) {
  std::unique_ptr<base::TimeZone> zone = NamedZone("Asia/Shanghai");
  testing_support::FakeClock clock(LocalInstant("2019-01-02 15:00:00 +0800"));
  OneRunThenHold waiter(clock);
  StartCounter starts;
  GatedJob job;
  Scheduler scheduler(*zone, clock, &waiter);
  ASSERT_TRUE(scheduler.AddFunc("@midnight", "nightly", job.Body()).ok());
  scheduler.Start();
  ASSERT_EQ(job.log.WaitFor(1), std::vector<std::string>{"started"});

  const size_t left = StopDuringTheRun(scheduler, waiter, job);
  // A far deadline gives 0 only once the run has ended.
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(job.log.WaitFor(2), (std::vector<std::string>{"started", "ended"}));
  // The loop woke past three midnights after the stop had begun, and started nothing.
  EXPECT_EQ(starts.started(), 1u);
}

TEST(SchedulerStopTest, GivesUpAtTheDeadlineAndTheRunOutlivesTheScheduler) {
  std::unique_ptr<base::TimeZone> zone = NamedZone("Asia/Shanghai");
  testing_support::FakeClock clock(LocalInstant("2019-01-02 15:00:00 +0800"));
  OneRunThenHold waiter(clock);
  GatedJob job;
  {
    Scheduler scheduler(*zone, clock, &waiter);
    ASSERT_TRUE(scheduler.AddFunc("@midnight", "nightly", job.Body()).ok());
    scheduler.Start();
    ASSERT_EQ(job.log.WaitFor(1), std::vector<std::string>{"started"});
    EXPECT_EQ(scheduler.Stop(std::chrono::steady_clock::now()), 1u);
  }
  // The scheduler is gone; the run ends on its own (ASan builds see any use of the scheduler).
  job.gate.set_value();
  EXPECT_EQ(job.log.WaitFor(2), (std::vector<std::string>{"started", "ended"}));
}

// A scheduler whose runs go to a queue of one worker, and other work that holds that worker.
class SchedulerQueueTest : public ::testing::Test {
 protected:
  // A test that failed midway has not released the worker: the queue joins it before `other_` goes.
  ~SchedulerQueueTest() override { ReleaseOtherWork(); }

  // The one worker is busy with other work when midnight comes: the midnight run waits in the
  // queue behind it.
  void QueueMidnightBehindOtherWork() {
    ASSERT_TRUE(Occupy(queue_, other_));
    ASSERT_TRUE(scheduler_.AddFunc("@midnight", "nightly", job_.Body()).ok());
    scheduler_.Start();
    ASSERT_TRUE(testing_support::Eventually([&] { return queue_.Stats().queued == 1; }));
  }

  void ReleaseOtherWork() {
    if (other_released_) return;
    other_released_ = true;
    other_.gate.set_value();
  }

  std::unique_ptr<base::TimeZone> zone_ = NamedZone("Asia/Shanghai");
  testing_support::FakeClock clock_{LocalInstant("2019-01-02 15:00:00 +0800")};
  OneRunThenHold waiter_{clock_};
  GatedJob other_;
  bool other_released_ = false;
  work::WorkQueue queue_{{.name = "reports", .workers = 1}};
  GatedJob job_;
  Scheduler scheduler_{*zone_, clock_, &waiter_, &queue_};
};

TEST_F(SchedulerQueueTest, ARunWaitsInTheQueueForAFreeWorkerAndStopWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(QueueMidnightBehindOtherWork());
  EXPECT_TRUE(job_.log.WaitFor(0).empty());  // queued behind the other work, not started
  ReleaseOtherWork();
  ASSERT_EQ(job_.log.WaitFor(1), std::vector<std::string>{"started"});
  const size_t left = StopDuringTheRun(scheduler_, waiter_, job_);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(job_.log.WaitFor(2), (std::vector<std::string>{"started", "ended"}));
}

// A midnight run still waiting for a worker at the deadline has not begun: the scheduler does not
// count it as running, and once the queue's stop drops it, it has ended.
TEST_F(SchedulerQueueTest, ARunStillQueuedAtTheDeadlineIsNotRunningAndEndsWhenDropped) {
  ASSERT_NO_FATAL_FAILURE(QueueMidnightBehindOtherWork());

  EXPECT_EQ(scheduler_.Stop(std::chrono::steady_clock::now()), 0u);
  base::MaybeError left = queue_.Stop(std::chrono::steady_clock::now());
  ASSERT_FALSE(left.ok());
  EXPECT_EQ(left->text,
            "work queue reports: 1 tasks still running, 1 queued tasks dropped at the deadline");
  // The dropped run has ended: a stop with a far deadline returns without waiting for it.
  EXPECT_EQ(scheduler_.Stop(std::chrono::steady_clock::now() + 60s), 0u);
  ReleaseOtherWork();
  EXPECT_EQ(other_.log.WaitFor(2), (std::vector<std::string>{"started", "ended"}));
  EXPECT_TRUE(job_.log.WaitFor(0).empty());
}

TEST(SchedulerStopTest, CutsTheClockWaitersNapShort) {
  std::unique_ptr<base::TimeZone> zone = NamedZone("Asia/Shanghai");
  // A clock that never moves: without the interruption the loop would nap for ever.
  testing_support::FakeClock clock(LocalInstant("2019-01-02 15:00:00 +0800"));
  StartCounter starts;
  Scheduler scheduler(*zone, clock);
  ASSERT_TRUE(scheduler.AddFunc("@midnight", "nightly", [](TimePoint) { std::abort(); }).ok());
  scheduler.Start();
  EXPECT_EQ(scheduler.Stop(std::chrono::steady_clock::now() + 60s), 0u);
  EXPECT_EQ(starts.started(), 0u);
}

}  // namespace
}  // namespace platform::cron
