#include "platform/work/work_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "platform/base/mutex.hpp"
#include "platform/fault/fault.hpp"

namespace platform::work {

using Clock = std::chrono::steady_clock;

struct WorkQueue::Shared {
  // A task waiting for a worker, with the number Submit knows it by.
  struct Queued {
    uint64_t id = 0;
    Task task;
  };

  Shared(WorkQueueOptions o)
      : name(std::move(o.name)), workers(std::max<size_t>(o.workers, 1)), keep_idle(o.keep_idle) {}

  const std::string name;
  const size_t workers;
  const std::chrono::milliseconds keep_idle;

  base::Mutex mu;
  base::CondVar work_ready;  // a task was queued, or stopping began
  base::CondVar changed;     // a task or a worker ended
  std::deque<Queued> queue GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 0;  // of the next task queued
  size_t threads GUARDED_BY(mu) = 0;    // workers alive
  size_t idle GUARDED_BY(mu) = 0;       // workers waiting for a task
  size_t running GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
};

namespace {

// The body of one worker thread: runs queued tasks until the queue has stayed empty for
// keep_idle, or is empty while stopping.
void Work(WorkQueue::Shared& s) {
  s.mu.Lock();
  Clock::time_point idle_until = Clock::now() + s.keep_idle;
  for (;;) {
    if (!s.queue.empty()) {
      std::optional<WorkQueue::Task> task(std::move(s.queue.front().task));
      s.queue.pop_front();
      ++s.running;
      s.mu.Unlock();
      (*task)();
      task.reset();  // its captures are gone before the task counts as finished
      s.mu.Lock();
      --s.running;
      s.changed.SignalAll();
      idle_until = Clock::now() + s.keep_idle;
      continue;
    }
    if (s.stopping || Clock::now() >= idle_until) break;
    ++s.idle;
    (void)s.work_ready.WaitUntil(s.mu, idle_until);
    --s.idle;
  }
  --s.threads;
  s.changed.SignalAll();
  s.mu.Unlock();
}

// Waits until nothing runs or waits, or until `deadline` when there is one.
bool WaitDone(WorkQueue::Shared& s, std::optional<Clock::time_point> deadline) REQUIRES(s.mu) {
  while (s.running > 0 || !s.queue.empty()) {
    if (!deadline) {
      s.changed.Wait(s.mu);
    } else if (!s.changed.WaitUntil(s.mu, *deadline)) {
      return s.running == 0 && s.queue.empty();
    }
  }
  return true;
}

}  // namespace

WorkQueue::WorkQueue(WorkQueueOptions options)
    : shared_(std::make_shared<Shared>(std::move(options))) {}

WorkQueue::~WorkQueue() {
  base::MutexLock lock(shared_->mu);
  if (shared_->stopping) return;
  shared_->stopping = true;
  shared_->work_ready.SignalAll();
  WaitDone(*shared_, std::nullopt);
}

base::MaybeError WorkQueue::Submit(Task task) {
  base::Result<TaskId> queued = SubmitCancellable(std::move(task));
  if (!queued) return queued.error();
  return base::kOk;
}

bool WorkQueue::Cancel(TaskId id) {
  std::optional<Task> cancelled;  // destroyed after the lock is let go
  Shared& s = *shared_;
  base::MutexLock lock(s.mu);
  auto it = std::find_if(s.queue.begin(), s.queue.end(),
                         [id](const Shared::Queued& queued) { return queued.id == id; });
  if (it == s.queue.end()) return false;
  cancelled.emplace(std::move(it->task));
  s.queue.erase(it);
  s.changed.SignalAll();
  return true;
}

base::Result<WorkQueue::TaskId> WorkQueue::SubmitCancellable(Task task) {
  Shared& s = *shared_;
  uint64_t id = 0;
  {
    base::MutexLock lock(s.mu);
    if (s.stopping) return base::Error{"work queue " + s.name + ": stopped"};
    id = s.next_id++;
    s.queue.push_back({id, std::move(task)});
    if (s.idle > 0) s.work_ready.Signal();
    if (s.queue.size() <= s.idle || s.threads >= s.workers) return id;
    ++s.threads;  // reserved for the start below
  }
  // Started without the lock: a thread start may take long, and Submit is called from event
  // loops (the HTTP server's) that must not wait behind it.
  try {
    fault::StartTask(s.name, [shared = shared_] { Work(*shared); });
    return id;
  } catch (const fault::ThreadStartError& e) {
    std::optional<Task> refused;  // destroyed after the lock is let go
    base::MutexLock lock(s.mu);
    --s.threads;
    s.changed.SignalAll();
    if (s.threads > 0) return id;  // left queued for the workers there are
    auto it = std::find_if(s.queue.begin(), s.queue.end(),
                           [id](const Shared::Queued& queued) { return queued.id == id; });
    if (it == s.queue.end()) return id;  // taken meanwhile by a worker since gone
    refused.emplace(std::move(it->task));
    s.queue.erase(it);
    return base::Error{e.what(), e.code()};
  }
}

base::MaybeError WorkQueue::Stop(Clock::time_point deadline) {
  std::deque<Shared::Queued> dropped;  // destroyed after the lock is let go
  size_t still_running = 0;
  {
    Shared& s = *shared_;
    base::MutexLock lock(s.mu);
    s.stopping = true;
    s.work_ready.SignalAll();
    if (WaitDone(s, deadline)) return base::kOk;
    still_running = s.running;
    dropped.swap(s.queue);
  }
  return base::Error{"work queue " + shared_->name + ": " + std::to_string(still_running) +
                     " tasks still running, " + std::to_string(dropped.size()) +
                     " queued tasks dropped at the deadline"};
}

WorkQueueStats WorkQueue::Stats() const {
  base::MutexLock lock(shared_->mu);
  return {.running = shared_->running, .queued = shared_->queue.size()};
}

size_t WorkQueue::workers() const { return shared_->workers; }

}  // namespace platform::work
