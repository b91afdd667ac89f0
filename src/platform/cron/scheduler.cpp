#include "platform/cron/scheduler.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "platform/fault/fault.hpp"
#include "platform/log/log.hpp"

namespace platform::cron {

Waiter::Outcome ClockWaiter::WaitUntil(base::TimePoint deadline) {
  const base::TimePoint now = clock_->Now();
  if (now < deadline) {
    std::this_thread::sleep_for(std::min<base::TimePoint::duration>(deadline - now, kMaxNap));
  }
  return Outcome::kWoken;
}

Scheduler::Scheduler(const base::TimeZone& zone, const base::Clock& clock, Waiter* waiter)
    : zone_(&zone), clock_(&clock) {
  if (waiter == nullptr) {
    own_waiter_ = std::make_unique<ClockWaiter>(clock);
    waiter = own_waiter_.get();
  }
  waiter_ = waiter;
}

Scheduler::~Scheduler() = default;

base::MaybeError Scheduler::AddFunc(std::string_view schedule_text, std::string name, Job job) {
  base::Result<Schedule> schedule = ParseSchedule(schedule_text);
  if (!schedule) return schedule.error();
  entries_.push_back(Entry{.schedule = *schedule, .name = std::move(name), .job = std::move(job)});
  return std::nullopt;
}

void Scheduler::Start() {
  fault::StartTask("cron", [this] { Run(); });
}

void Scheduler::StartRun(const Entry& entry, base::TimePoint now) {
  try {
    fault::StartTask("cron " + entry.name, [name = entry.name, job = entry.job, now] {
      if (std::optional<std::string> fault = fault::TrapFault([&] { job(now); })) {
        log::Std("cron: job " + name + ": " + *fault);
      }
    });
  } catch (const fault::ThreadStartError& e) {
    // The run is lost; the schedule stays, and the next run gets a new chance.
    log::Std(std::string("cron: job ") + entry.name + " not run: " + e.what());
  }
}

void Scheduler::Run() {
  base::TimePoint now = clock_->Now();
  for (Entry& entry : entries_) entry.next = entry.schedule.Next(*zone_, now);
  for (;;) {
    base::TimePoint deadline = base::TimePoint::max();
    for (const Entry& entry : entries_) deadline = std::min(deadline, entry.next);
    if (waiter_->WaitUntil(deadline) == Waiter::Outcome::kStopped) return;
    now = clock_->Now();
    for (Entry& entry : entries_) {
      if (entry.next > now) continue;
      StartRun(entry, now);
      entry.next = entry.schedule.Next(*zone_, now);
    }
  }
}

}  // namespace platform::cron
