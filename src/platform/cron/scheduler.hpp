#pragma once
// A scheduler in the manner of cron: jobs registered under schedule texts (schedule.hpp) run at
// the instants their schedules name, in one time zone.
//
// One loop, on a thread of its own ("cron") once started, asks the clock for the time, starts
// every job that is due, and then waits through the Waiter until the earliest next run. Each run
// of a job is a new detached thread ("cron <name>") that nobody waits for, so a run that lasts
// past its next instant overlaps with it. A fault escaping a run is trapped in the run's thread
// and written to the standard logger with its stack trace (cut at 64 KiB); the loop and later
// runs are unaffected. The loop wakes up only for runs ahead of it: runs missed while the
// process was not running are not made up, and after the clock jumps past several runs of a job
// (a suspended machine, a clock set forward) the job runs once and is then due again at its
// first instant after the time the loop woke up.
//
// Time is a seam: the clock, the zone and the wait are injected, so that tests drive the loop
// with a test clock and a waiter that moves it instead of waiting.
//
// Thread safety: AddFunc before the loop runs (Start or Run) only; the loop is the only user of
// the entries afterwards. Jobs run concurrently with each other and with the loop.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "platform/cron/schedule.hpp"

namespace platform::cron {

// A job's body. `now` is the clock's time when the loop found the run due.
using Job = std::function<void(base::TimePoint now)>;

// How the loop waits for the next run.
class Waiter {
 public:
  enum class Outcome {
    kWoken,    // the loop asks the clock again and starts what is due
    kStopped,  // the loop ends
  };
  virtual ~Waiter() = default;
  // Blocks until the clock reads `deadline` or later, or less long (the loop asks the clock
  // again either way, so waking early is harmless).
  virtual Outcome WaitUntil(base::TimePoint deadline) = 0;
};

// Waits on the steady clock until `clock` reads the deadline, in naps of at most kMaxNap, so
// that a wall clock that is set or jumps is noticed within one nap. Never stops the loop.
class ClockWaiter final : public Waiter {
 public:
  static constexpr std::chrono::seconds kMaxNap{30};
  explicit ClockWaiter(const base::Clock& clock) : clock_(&clock) {}
  Outcome WaitUntil(base::TimePoint deadline) override;

 private:
  const base::Clock* clock_;
};

class Scheduler {
 public:
  // Zone and clock must outlive the scheduler, and so must `waiter` when given; without one the
  // scheduler waits with a ClockWaiter on `clock`.
  explicit Scheduler(const base::TimeZone& zone, const base::Clock& clock = base::SystemClock(),
                     Waiter* waiter = nullptr);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `job` under `schedule_text`; `name` names its runs' threads and fault entries. An
  // invalid schedule_text registers nothing and gives ParseSchedule's error. REQUIRES: the loop has
  // not started.
  base::MaybeError AddFunc(std::string_view schedule_text, std::string name, Job job);

  // Starts the loop on a thread of its own and returns at once. The scheduler must then live
  // for the rest of the process's life. A failed start raises fault::ThreadStartError.
  void Start();

  // Runs the loop on the calling thread until the waiter gives kStopped.
  void Run();

 private:
  struct Entry {
    Schedule schedule;
    std::string name;
    Job job;
    base::TimePoint next{};
  };

  void StartRun(const Entry& entry, base::TimePoint now);

  const base::TimeZone* zone_;
  const base::Clock* clock_;
  std::unique_ptr<Waiter> own_waiter_;
  Waiter* waiter_;
  std::vector<Entry> entries_;
};

}  // namespace platform::cron
