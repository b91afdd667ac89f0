#pragma once
// A FIFO work queue that bounds how many tasks run at once, for work that may block for long
// (a report run waits on Redis and on an SMTP server) and holds resources while it runs.
//
// At most `workers` tasks run at a time, each on a worker thread; further tasks wait in the
// order they were submitted, and while they wait they cost their closure and nothing else: no
// thread, no descriptor. Worker threads start through the fault layer, named after the queue,
// when a task finds none free, and are kept for reuse: a worker with nothing to do ends after
// `keep_idle`. Several users may share one queue (the report listener and the midnight job do),
// so that the bound holds for all of them together.
//
// Faults: a fault escaping a task is a fault of its worker thread, which ends the process (see
// platform/fault/fault.hpp). A submitter whose work must survive its faults traps them inside
// the task, with fault::TrapFault, and reports them as it sees fit.
//
// Stopping: Stop refuses new work at once and waits, up to a deadline, for the running and the
// queued tasks to finish; tasks still queued at the deadline are dropped unrun (their closures
// are destroyed on the thread that called Stop), and tasks still running go on, on their own
// threads, to their end.
//
// Thread safety: every member may be called from any thread, tasks included (a task may submit
// more work), except that Stop and the destructor must not be called from a task of the queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/result.hpp"

namespace platform::work {

struct WorkQueueOptions {
  std::string name = "work";  // names its threads (ps shows the first 15 bytes) and its errors
  size_t workers = 1;         // most tasks running at once; 0 counts as 1
  std::chrono::milliseconds keep_idle = std::chrono::seconds(60);
};

struct WorkQueueStats {
  size_t running = 0;  // tasks running now
  size_t queued = 0;   // tasks waiting for a worker
};

class WorkQueue {
 public:
  using Task = std::function<void()>;

  explicit WorkQueue(WorkQueueOptions options);
  // Waits for every running and queued task as Stop without a deadline would, unless Stop was
  // called before: its deadline already bounded the wait, and the destructor waits no more.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `task` to run on a worker as soon as one is free, after the tasks queued before it.
  // Errors: "work queue <name>: stopped" after Stop; the fault layer's "start thread <name>:
  // <cause>" (with its errno) when no worker exists and none could be started, and then the task
  // is not queued. A start that fails while other workers exist leaves the task queued for them.
  base::MaybeError Submit(Task task);

  // A queued task, as Submit queued it: for Cancel.
  using TaskId = uint64_t;
  // As Submit, and gives the task's id.
  base::Result<TaskId> SubmitCancellable(Task task);
  // Takes task `id` out of the queue if it is still waiting there (its closure is destroyed on
  // the calling thread), and says whether it did; a task that has begun, ended or been dropped
  // is left alone.
  bool Cancel(TaskId id);

  // Stops taking work and waits until every running and queued task has finished or `deadline`
  // has passed. At the deadline the tasks still queued are dropped, and the error says what was
  // left: "work queue <name>: 2 tasks still running, 5 queued tasks dropped at the deadline".
  base::MaybeError Stop(std::chrono::steady_clock::time_point deadline);

  WorkQueueStats Stats() const;
  size_t workers() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // shared with the worker threads, which may outlive *this
};

}  // namespace platform::work
