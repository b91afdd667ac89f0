#include "platform/work/work_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault/fault.hpp"

namespace platform::work {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr auto kLongWait = 20s;  // upper bound for a wait that must end; tests never sleep

// A task body that says when it has started and returns only when released.
class Gate {
 public:
  // The closure holds a pointer to the Gate, which must therefore live until its tasks have
  // returned. The id is recorded before the task blocks, so a recorded id means that the task has
  // a worker.
  WorkQueue::Task Task(int id) {
    return [this, id] {
      {
        std::lock_guard lock(mu_);
        started_.push_back(id);
      }
      changed_.notify_all();
      released_.wait();
    };
  }
  // Waits until `count` tasks have started; returns their ids in the order they started.
  std::vector<int> WaitStarted(size_t count) {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and tasks that started before the wait. A timeout is
    // not reported here: the ids so far are returned, and the caller's comparison fails on them.
    changed_.wait_for(lock, kLongWait, [&] { return started_.size() >= count; });
    return started_;
  }
  // May be called once per Gate, since a promise accepts one value. Tasks that start later find
  // the future ready and pass straight through.
  void Release() { release_.set_value(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> started_;
  std::promise<void> release_;
  // Initialised from release_, so it must stay declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
};

// Threads of this process whose name is `name`.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // Linux keeps a thread's name in comm, cut to 15 characters, so a longer name would never
    // match. A thread that ends during the walk leaves nothing to read and is not counted.
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

std::chrono::steady_clock::time_point Soon() {
  return std::chrono::steady_clock::now() + kLongWait;
}

TEST(WorkQueueTest, RunsAtMostWorkersAtOnceAndTheRestInOrderWithoutThreads) {
  WorkQueue queue({.name = "bounded", .workers = 2});
  Gate first;
  Gate rest;
  ASSERT_EQ(queue.Submit(first.Task(0)), base::kOk);
  ASSERT_EQ(queue.Submit(first.Task(1)), base::kOk);
  for (int id = 2; id < 6; ++id) ASSERT_EQ(queue.Submit(rest.Task(id)), base::kOk);
  // Both workers start at about the same time, so either id may be recorded first.
  EXPECT_THAT(first.WaitStarted(2), ::testing::UnorderedElementsAre(0, 1));
  const WorkQueueStats stats = queue.Stats();
  EXPECT_EQ(stats.running, 2u);
  // Six tasks were submitted and two are running.
  EXPECT_EQ(stats.queued, 4u);
  EXPECT_EQ(ThreadsNamed("bounded"), 2);  // the waiting tasks hold no thread

  first.Release();  // two workers free up, and take the queued tasks oldest first
  EXPECT_THAT(rest.WaitStarted(2), ::testing::UnorderedElementsAre(2, 3));
  EXPECT_EQ(queue.Stats().queued, 2u);
  rest.Release();
  EXPECT_EQ(queue.Stop(Soon()), base::kOk);
  EXPECT_THAT(rest.WaitStarted(4), ElementsAre(::testing::_, ::testing::_, 4, 5));
}

TEST(WorkQueueTest, KeepsAWorkerForTheNextTask) {
  // Up to four workers are allowed, so a new thread for each task would be possible, and the long
  // keep_idle stops the worker from leaving between tasks. Equal thread ids therefore show reuse.
  WorkQueue queue({.name = "reuse", .workers = 4, .keep_idle = 1h});
  std::vector<std::thread::id> ran_on;
  for (int i = 0; i < 3; ++i) {
    std::promise<std::thread::id> done;
    ASSERT_EQ(queue.Submit([&] { done.set_value(std::this_thread::get_id()); }), base::kOk);
    ran_on.push_back(done.get_future().get());
    // The task has returned; wait until its worker is back for more before the next one.
    while (queue.Stats().running > 0) std::this_thread::yield();
  }
  EXPECT_EQ(ran_on[1], ran_on[0]);
  EXPECT_EQ(ran_on[2], ran_on[0]);
}

TEST(WorkQueueTest, ATaskMaySubmitMoreWork) {
  // With a single worker the inner task can run only after the outer one has returned. A Submit
  // that waited for its task would hang here.
  WorkQueue queue({.name = "nested", .workers = 1});
  std::promise<void> inner_ran;
  ASSERT_EQ(
      queue.Submit([&] { EXPECT_EQ(queue.Submit([&] { inner_ran.set_value(); }), base::kOk); }),
      base::kOk);
  EXPECT_EQ(inner_ran.get_future().wait_for(kLongWait), std::future_status::ready);
}

TEST(WorkQueueTest, StopWaitsForRunningAndQueuedTasksAndRefusesNewOnes) {
  WorkQueue queue({.name = "stopping", .workers = 1});
  Gate gate;
  ASSERT_EQ(queue.Submit(gate.Task(0)), base::kOk);
  ASSERT_EQ(queue.Submit(gate.Task(1)), base::kOk);
  gate.WaitStarted(1);
  std::future<base::MaybeError> stopped =
      std::async(std::launch::async, [&] { return queue.Stop(Soon()); });
  // Stopping has begun once new work is refused; the task queued before it still runs.
  while (queue.Submit([] {}) == base::kOk) std::this_thread::yield();
  base::MaybeError refused = queue.Submit([] {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused->text, "work queue stopping: stopped");
  EXPECT_NE(stopped.wait_for(0s), std::future_status::ready);  // task 0 is still running
  gate.Release();
  EXPECT_EQ(stopped.get(), base::kOk);
  EXPECT_THAT(gate.WaitStarted(2), ElementsAre(0, 1));
  EXPECT_EQ(queue.Stats().running + queue.Stats().queued, 0u);
}

TEST(WorkQueueTest, AtTheDeadlineQueuedTasksAreDroppedAndRunningOnesReported) {
  std::promise<void> entered, release, finished;
  std::shared_future<void> released = release.get_future().share();
  auto queued_capture = std::make_shared<int>(0);
  bool queued_ran = false;
  {
    WorkQueue queue({.name = "deadline", .workers = 1});
    ASSERT_EQ(queue.Submit([&entered, &finished, released] {
      entered.set_value();
      released.wait();
      finished.set_value();
    }),
              base::kOk);
    ASSERT_EQ(queue.Submit([&queued_ran, queued_capture] { queued_ran = true; }), base::kOk);
    entered.get_future().wait();
    base::MaybeError late = queue.Stop(std::chrono::steady_clock::now());
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late->text,
              "work queue deadline: 1 tasks still running, 1 queued tasks dropped at the deadline");
    EXPECT_EQ(queued_capture.use_count(), 1);  // the dropped task's closure is gone
  }  // after a Stop, the destructor does not wait for the task still running
  release.set_value();
  finished.get_future().wait();
  EXPECT_FALSE(queued_ran);
}

TEST(WorkQueueTest, WithoutAnyWorkerAFailedThreadStartRefusesTheTask) {
  WorkQueue queue({.name = "nothreads", .workers = 2});
  fault::SetThreadStartHookForTesting([](std::string_view) { return EAGAIN; });
  bool ran = false;
  base::MaybeError error = queue.Submit([&] { ran = true; });
  fault::SetThreadStartHookForTesting({});
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error->text, "start thread nothreads: resource temporarily unavailable");
  EXPECT_EQ(error->code, EAGAIN);
  EXPECT_EQ(queue.Stats().queued, 0u);
  EXPECT_FALSE(ran);
}

TEST(WorkQueueTest, AFailedThreadStartBesideAWorkerLeavesTheTaskQueuedForIt) {
  WorkQueue queue({.name = "onethread", .workers = 2});
  Gate gate;
  ASSERT_EQ(queue.Submit(gate.Task(0)), base::kOk);
  gate.WaitStarted(1);
  // Set only after the first worker is running. That worker is busy, so the next Submit tries a
  // second thread; the failure is not returned, because the first worker can still take the task.
  fault::SetThreadStartHookForTesting([](std::string_view) { return EAGAIN; });
  std::promise<void> second_ran;
  base::MaybeError error = queue.Submit([&] { second_ran.set_value(); });
  fault::SetThreadStartHookForTesting({});
  EXPECT_EQ(error, base::kOk);
  EXPECT_EQ(queue.Stats().queued, 1u);
  // Frees the only worker, which then has to pick up the queued task.
  gate.Release();
  EXPECT_EQ(second_ran.get_future().wait_for(kLongWait), std::future_status::ready);
}

// Submit is called from the HTTP server's event loop: a thread start that takes its time must
// not hold the queue's lock, or everything else that asks the queue waits behind it.
TEST(WorkQueueTest, AThreadStartDoesNotHoldTheQueue) {
  WorkQueue queue({.name = "slowstart", .workers = 2});
  std::future_status asked_meanwhile = std::future_status::deferred;
  fault::SetThreadStartHookForTesting([&](std::string_view name) {
    if (name != "slowstart") return 0;
    auto stats = std::make_shared<std::promise<WorkQueueStats>>();
    std::future<WorkQueueStats> got = stats->get_future();
    // A plain thread: the fault layer asks this hook, under its lock, for every start.
    std::thread asker([&queue, stats] { stats->set_value(queue.Stats()); });
    asked_meanwhile = got.wait_for(kLongWait);
    asker.detach();  // when the lock is held, it can only answer once the start is over
    return 0;
  });
  std::promise<void> ran;
  base::MaybeError error = queue.Submit([&] { ran.set_value(); });
  fault::SetThreadStartHookForTesting({});
  EXPECT_EQ(error, base::kOk);
  EXPECT_EQ(asked_meanwhile, std::future_status::ready);
  EXPECT_EQ(ran.get_future().wait_for(kLongWait), std::future_status::ready);
}

TEST(WorkQueueTest, CancelTakesOnlyAWaitingTaskOutOfTheQueue) {
  WorkQueue queue({.name = "cancel", .workers = 1});
  Gate gate;
  base::Result<WorkQueue::TaskId> running = queue.SubmitCancellable(gate.Task(0));
  ASSERT_TRUE(running);
  gate.WaitStarted(1);
  bool ran = false;
  base::Result<WorkQueue::TaskId> waiting = queue.SubmitCancellable([&] { ran = true; });
  ASSERT_TRUE(waiting);
  std::promise<void> last_ran;
  ASSERT_EQ(queue.Submit([&] { last_ran.set_value(); }), base::kOk);
  EXPECT_EQ(queue.Stats().queued, 2u);

  EXPECT_FALSE(queue.Cancel(*running));  // begun: left alone
  EXPECT_TRUE(queue.Cancel(*waiting));
  EXPECT_FALSE(queue.Cancel(*waiting));  // gone already
  EXPECT_EQ(queue.Stats().queued, 1u);
  gate.Release();
  EXPECT_EQ(last_ran.get_future().wait_for(kLongWait), std::future_status::ready);
  EXPECT_FALSE(ran);
}

TEST(WorkQueueDeathTest, AFaultEscapingATaskEndsTheProcess) {
  // The threadsafe style runs the test program afresh for the child, which avoids a bare fork of a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        WorkQueue queue({.name = "faulty", .workers = 1});
        (void)queue.Submit([] { throw std::runtime_error("task boom"); });
        std::promise<void>().get_future().wait();  // until the fault ends the process
      },
      ::testing::ExitedWithCode(2), "panic: task boom");
}

}  // namespace
}  // namespace platform::work
