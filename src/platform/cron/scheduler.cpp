/*
 * Sleeps until the earliest due entry, hands due jobs to a queue or to threads, and counts these
 * runs until they end. Run keeps the due times and calls StartRun, which gives each run a
 * RunTicket; the ticket moves the run through the counts that Stop waits on. The entries have mu_,
 * while the counts and the stop flag sit in the shared Runs under a lock of their own. Where both
 * locks are held, mu_ is taken first.
 */
#include "platform/cron/scheduler.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/fault/fault.hpp"
#include "platform/log/log.hpp"

namespace platform::cron {

Waiter::Outcome ClockWaiter::WaitUntil(base::TimePoint deadline) {
  const base::TimePoint now = clock_->Now();
  // A deadline 50 seconds ahead gives a nap of 30, after which the loop asks again; one already
  // past gives a nap of zero.
  const auto nap = std::min<base::TimePoint::duration>(
      now < deadline ? deadline - now : base::TimePoint::duration::zero(), kMaxNap);
  const auto wake = std::chrono::steady_clock::now() + nap;
  base::MutexLock lock(mu_);
  // Goes back to waiting when woken early without an interrupt.
  while (!interrupted_ && interrupted_changed_.WaitUntil(mu_, wake)) {
  }
  return interrupted_ ? Outcome::kStopped : Outcome::kWoken;
}

void ClockWaiter::Interrupt() {
  {
    base::MutexLock lock(mu_);
    interrupted_ = true;
  }
  interrupted_changed_.SignalAll();
}

Scheduler::Scheduler(const base::TimeZone& zone, const base::Clock& clock, Waiter* waiter,
                     work::WorkQueue* runs_on)
    : zone_(&zone), clock_(&clock), runs_on_(runs_on) {
  if (waiter == nullptr) {
    own_waiter_ = std::make_unique<ClockWaiter>(clock);
    waiter = own_waiter_.get();
  }
  waiter_ = waiter;
}

Scheduler::~Scheduler() { (void)Stop(std::chrono::steady_clock::now()); }

base::MaybeError Scheduler::AddFunc(std::string_view schedule_text, std::string name, Job job) {
  base::Result<Schedule> schedule = ParseSchedule(schedule_text);
  if (!schedule) return schedule.error();
  base::MutexLock lock(mu_);
  entries_.push_back(Entry{.schedule = *schedule, .name = std::move(name), .job = std::move(job)});
  return std::nullopt;
}

void Scheduler::Start() {
  loop_ = fault::StartThread("cron", [this] { Run(); });
}

size_t Scheduler::Stop(std::chrono::steady_clock::time_point deadline) {
  bool first_stop = false;
  {
    base::MutexLock lock(runs_->mu);
    first_stop = !runs_->stopped;
    runs_->stopped = true;
  }
  if (first_stop) waiter_->Interrupt();
  // Stop may run on several threads at once, but a thread can be joined only once; the later
  // callers block here until the join is done.
  std::call_once(loop_joined_, [this] {
    if (loop_.joinable()) loop_.join();
  });
  base::MutexLock lock(runs_->mu);
  // StartRun adds no run once stopped is set, so the sum can only fall.
  while (runs_->waiting + runs_->running > 0 && runs_->ended.WaitUntil(runs_->mu, deadline)) {
  }
  return runs_->running;
}

Scheduler::RunTicket::RunTicket(std::shared_ptr<Runs> runs) : runs_(std::move(runs)) {}

Scheduler::RunTicket::~RunTicket() {
  {
    base::MutexLock lock(runs_->mu);
    // A run dropped before Begin still sits in waiting, so begun_ picks the count to lower.
    --(begun_ ? runs_->running : runs_->waiting);
  }
  runs_->ended.SignalAll();
}

void Scheduler::RunTicket::Begin() {
  base::MutexLock lock(runs_->mu);
  --runs_->waiting;
  ++runs_->running;
  begun_ = true;
}

void Scheduler::StartRun(const Entry& entry, base::TimePoint now) {
  {
    base::MutexLock lock(runs_->mu);
    if (runs_->stopped) return;
    // Counted under the same lock as the test of stopped, so a concurrent Stop either prevents
    // this run or sees it in the counts.
    ++runs_->waiting;  // the ticket's from here on
  }
  auto ticket = std::make_shared<RunTicket>(runs_);
  // Name and job are copied, since the run may outlive the entry and the scheduler.
  auto run = [ticket, name = entry.name, job = entry.job, now] {
    ticket->Begin();
    if (std::optional<std::string> fault = fault::TrapFault([&] { job(now); })) {
      log::Std("cron: job " + name + ": " + *fault);
    }
  };
  ticket.reset();  // the closure's copies alone hold it: the run ends when the last one goes
  std::string refused;
  if (runs_on_ != nullptr) {
    if (base::MaybeError error = runs_on_->Submit(std::move(run)); !error.ok())
      refused = error->text;
  } else {
    try {
      fault::StartTask("cron " + entry.name, std::move(run));
    } catch (const fault::ThreadStartError& e) {
      refused = e.what();
    }
  }
  if (refused.empty()) return;
  // The run is lost; the schedule stays, and the next run gets a new chance.
  log::Std("cron: job " + entry.name + " not run: " + refused);
}

void Scheduler::Run() {
  base::TimePoint now = clock_->Now();
  {
    base::MutexLock lock(mu_);
    for (Entry& entry : entries_) entry.next = entry.schedule.Next(*zone_, now);
  }
  for (;;) {
    base::TimePoint deadline = base::TimePoint::max();
    {
      base::MutexLock lock(mu_);
      for (const Entry& entry : entries_) deadline = std::min(deadline, entry.next);
    }
    if (waiter_->WaitUntil(deadline) == Waiter::Outcome::kStopped) return;
    {
      // Ends the loop even when the waiter ignores Interrupt and gives kWoken.
      base::MutexLock lock(runs_->mu);
      if (runs_->stopped) return;
    }
    now = clock_->Now();
    base::MutexLock lock(mu_);
    for (Entry& entry : entries_) {
      if (entry.next > now) continue;
      StartRun(entry, now);
      entry.next = entry.schedule.Next(*zone_, now);
    }
  }
}

}  // namespace platform::cron
