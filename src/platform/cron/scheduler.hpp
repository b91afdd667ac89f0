#pragma once
// A scheduler in the manner of cron: jobs registered under schedule texts (schedule.hpp) run at
// the instants their schedules name, in one time zone.
//
// One loop, on a thread of its own ("cron") once started, asks the clock for the time, starts
// every job that is due, and then waits through the Waiter until the earliest next run. Each run
// of a job is a new detached thread ("cron <name>") that the loop does not wait for, so a run that
// lasts past its next instant overlaps with it; given a work queue, a run is a task of that queue
// instead, and waits there in order for a free worker, so that the queue's bound holds for the
// scheduler's runs and its other users together. A fault escaping a run is trapped in its thread
// and written to the standard logger with its stack trace (cut at 64 KiB); the loop and later
// runs are unaffected. The loop wakes up only for runs ahead of it: runs missed while the
// process was not running are not made up, and after the clock jumps past several runs of a job
// (a suspended machine, a clock set forward) the job runs once and is then due again at its
// first instant after the time the loop woke up.
//
// Stop ends the schedule for a graceful stop: no run starts once it has begun, the loop's wait is
// cut short, and it waits, up to a deadline, for the runs in progress to end. Runs that outlast
// the deadline go on; they hold nothing of the scheduler, which may then be destroyed.
//
// Time is a seam: the clock, the zone and the wait are injected, so that tests drive the loop
// with a test clock and a waiter that moves it instead of waiting.
//
// Thread safety: AddFunc before the loop runs (Start or Run) only. Stop may be called from any
// thread, and more than once (later calls only wait). Jobs run concurrently with each other and
// with the loop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/mutex.hpp"
#include "platform/base/result.hpp"
#include "platform/cron/schedule.hpp"
#include "platform/work/work_queue.hpp"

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
  // Called once, from any thread, when the scheduler stops: a WaitUntil in progress should
  // return soon, and later ones at once. A waiter that ignores it delays the stop until its
  // wait ends by itself.
  virtual void Interrupt() {}
};

// Waits on the steady clock until `clock` reads the deadline, in naps of at most kMaxNap, so
// that a wall clock that is set or jumps is noticed within one nap. Stops the loop once
// interrupted.
class ClockWaiter final : public Waiter {
 public:
  static constexpr std::chrono::seconds kMaxNap{30};
  explicit ClockWaiter(const base::Clock& clock) : clock_(&clock) {}
  Outcome WaitUntil(base::TimePoint deadline) override EXCLUDES(mu_);
  void Interrupt() override EXCLUDES(mu_);

 private:
  const base::Clock* clock_;
  base::Mutex mu_;
  base::CondVar interrupted_changed_;
  bool interrupted_ GUARDED_BY(mu_) = false;
};

class Scheduler {
 public:
  // Zone and clock must outlive the scheduler, and so must `waiter` and `runs_on` when given;
  // without a waiter the scheduler waits with a ClockWaiter on `clock`, and without a queue each
  // run is a thread of its own.
  explicit Scheduler(const base::TimeZone& zone, const base::Clock& clock = base::SystemClock(),
                     Waiter* waiter = nullptr, work::WorkQueue* runs_on = nullptr);

  // Stops (as Stop with no wait for runs) and joins the loop's thread.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `job` under `schedule_text`; `name` names its runs' threads and fault entries. An
  // invalid schedule_text registers nothing and gives ParseSchedule's error. REQUIRES: the loop has
  // not started.
  base::MaybeError AddFunc(std::string_view schedule_text, std::string name, Job job) EXCLUDES(mu_);

  // Starts the loop on a thread of its own and returns at once. A failed start raises
  // fault::ThreadStartError.
  void Start();

  // Runs the loop on the calling thread until the waiter gives kStopped or Stop is called.
  void Run() EXCLUDES(mu_);

  // Stops the schedule: from now on no run starts, and the loop ends (its thread is joined when
  // it was started with Start). Then waits until every run has ended or `deadline` has passed,
  // and returns how many runs had begun and were still running then: 0 when all had ended. A
  // run still waiting in the work queue at the deadline has not begun and is not counted: the
  // queue runs it or, when stopped, drops it (and says so itself); a dropped run simply ends.
  size_t Stop(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

 private:
  struct Entry {
    Schedule schedule;
    std::string name;
    Job job;
    base::TimePoint next{};
  };
  // What the runs share with the scheduler: a run holds it, not the scheduler, so that it may
  // outlive a scheduler whose Stop gave up waiting for it.
  struct Runs {
    base::Mutex mu;
    base::CondVar ended;
    bool stopped GUARDED_BY(mu) = false;
    size_t waiting GUARDED_BY(mu) = 0;  // handed to the queue or a thread, not begun
    size_t running GUARDED_BY(mu) = 0;  // begun, not ended
  };
  // One run's place in those counts, from its hand-over until it ends: its closure holds it, so
  // that a run dropped unrun (the closure destroyed) ends as well.
  class RunTicket {
   public:
    // REQUIRES: the run is counted in runs->waiting.
    explicit RunTicket(std::shared_ptr<Runs> runs);
    ~RunTicket();
    RunTicket(const RunTicket&) = delete;
    RunTicket& operator=(const RunTicket&) = delete;
    void Begin();

   private:
    const std::shared_ptr<Runs> runs_;
    bool begun_ = false;
  };

  void StartRun(const Entry& entry, base::TimePoint now);

  const base::TimeZone* zone_;
  const base::Clock* clock_;
  std::unique_ptr<Waiter> own_waiter_;
  Waiter* waiter_;
  work::WorkQueue* runs_on_;
  base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  const std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  std::thread loop_;  // joinable once Start has run
  std::once_flag loop_joined_;
};

}  // namespace platform::cron
