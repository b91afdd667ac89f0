/*
 * Checks that a C++ exception is rendered with the trace of the point that threw it, and how such
 * a fault ends the process. The TrapFault cases inspect the returned text in the test's own
 * process. The RunMainTask cases run in a death-test child, where exit status and standard error
 * are compared. CallsThrower, through ThrowFromDeepInside, supplies a known frame to look for in
 * the trace.
 */
#include "platform/fault/fault.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"

namespace platform::fault {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Kept out of line so that the trace holds a frame of this name, which the tests search for.
[[gnu::noinline]] void ThrowFromDeepInside(const std::string& text) {
  throw std::runtime_error(text);
}

[[gnu::noinline]] void CallsThrower(const std::string& text) {
  ThrowFromDeepInside(text);
  asm volatile("");  // keeps this frame from becoming a tail call
}

// A clean-up that throws and catches a fault of its own while an outer fault unwinds.
struct NoisyCleanUp {
  // The inner exception must not leave the destructor: destructors are noexcept by default, so one
  // that escaped would call std::terminate.
  ~NoisyCleanUp() {
    try {
      throw std::logic_error("inner");
    } catch (const std::logic_error&) {
    }
  }
};

TEST(TrapFaultTest, ReturnsNothingWhenWorkReturns) {
  int runs = 0;
  EXPECT_EQ(TrapFault([&] { ++runs; }), std::nullopt);
  EXPECT_EQ(runs, 1);
}

TEST(TrapFaultTest, RendersTextAndTraceOfTheThrowPoint) {
  std::optional<std::string> fault = TrapFault([] { CallsThrower("boom"); });
  ASSERT_TRUE(fault);
  EXPECT_THAT(*fault, ContainsRegex("^boom\n 0# "));
  // The throw point's frames, which are gone by the time the fault is caught.
  EXPECT_THAT(*fault, HasSubstr("ThrowFromDeepInside"));
  // The file name shows that the trace carries source positions as well as function names.
  EXPECT_THAT(*fault, HasSubstr("fault_test.cpp:"));
}

TEST(TrapFaultTest, TraceSurvivesFaultsHandledInsideCleanUps) {
  std::optional<std::string> fault = TrapFault([] {
    // Its destructor throws and catches "inner" after "outer" was thrown but before TrapFault
    // catches it. A trace kept merely as the thread's latest throw would by then belong to the
    // wrong fault.
    NoisyCleanUp clean_up;
    CallsThrower("outer");
  });
  ASSERT_TRUE(fault);
  EXPECT_THAT(*fault, ContainsRegex("^outer\n"));
  EXPECT_THAT(*fault, HasSubstr("ThrowFromDeepInside"));
}

TEST(TrapFaultTest, FaultsThrownInsideTheStandardLibraryHaveTheirTrace) {
  std::optional<std::string> fault = TrapFault([] {
    std::vector<int> empty;
    (void)empty.at(3);
  });
  ASSERT_TRUE(fault);
  // The frame that threw lies inside libstdc++; the catch point's trace would not hold it.
  EXPECT_THAT(*fault, ContainsRegex("\n 0# [^\n]*libstdc\\+\\+"));
}

TEST(TrapFaultTest, NamesTheTypeOfFaultsThatAreNoStdException) {
  std::optional<std::string> fault = TrapFault([] { throw 42; });
  ASSERT_TRUE(fault);
  EXPECT_THAT(*fault, ContainsRegex("^unknown fault of type int\n"));
}

TEST(TrapFaultTest, CutsTheTraceAtTheLimit) {
  std::optional<std::string> fault = TrapFault([] { CallsThrower("x"); }, 40);
  ASSERT_TRUE(fault);
  // The limit covers the trace alone: 2 bytes of "x\n" plus 40 of trace make 42.
  EXPECT_EQ(fault->substr(0, 2), "x\n");
  EXPECT_EQ(fault->size(), 2u + 40u);
}

TEST(TrapFaultTest, TracesStayWithTheirThread) {
  // Faults thrown at the same time on many threads each report their own thrower.
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each writes its own element and nothing reallocates
  // under them; the joins come before the reads.
  std::vector<std::optional<std::string>> faults(8);
  for (size_t i = 0; i < faults.size(); ++i) {
    threads.emplace_back(
        [&, i] { faults[i] = TrapFault([i] { CallsThrower("fault " + std::to_string(i)); }); });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < faults.size(); ++i) {
    ASSERT_TRUE(faults[i]);
    EXPECT_THAT(*faults[i], ContainsRegex("^fault " + std::to_string(i) + "\n"));
    EXPECT_THAT(*faults[i], HasSubstr("ThrowFromDeepInside"));
  }
}

TEST(ScopeGuardTest, RunsOnNormalExitAndWhenAFaultUnwinds) {
  std::vector<std::string> ran;
  {
    // Locals are destroyed in reverse order of construction, hence "second" before "first" below.
    ScopeGuard first([&] { ran.push_back("first"); });
    ScopeGuard second([&] { ran.push_back("second"); });
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"}));
  ran.clear();
  TrapFault([&] {
    ScopeGuard guard([&] { ran.push_back("unwound"); });
    CallsThrower("x");
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"unwound"}));
}

using MainTaskDeathTest = ::testing::Test;

TEST_F(MainTaskDeathTest, FaultRunsCleanUpsThenReportsAndExitsWithStatus2) {
  // The clean-ups run before the report, last guard first. The _Exit(0) is reached only if
  // RunMainTask returns, and its status would then fail the expected 2.
  EXPECT_EXIT(
      {
        RunMainTask([] {
          ScopeGuard file([] { log::WriteStderr("file closed\n"); });
          ScopeGuard end_line([] { log::WriteStderr("end line\n"); });
          CallsThrower("main boom");
        });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2),
      AllOf(ContainsRegex("end line\nfile closed\npanic: main boom\n\ntask main \\[running\\]:\n"),
            HasSubstr("ThrowFromDeepInside")));
}

TEST_F(MainTaskDeathTest, ReturnsZeroWhenTheMainTaskReturns) {
  EXPECT_EXIT(std::_Exit(RunMainTask([] {})), ::testing::ExitedWithCode(0), "");
}

TEST_F(MainTaskDeathTest, FaultThroughANoexceptBoundaryIsReportedToo) {
  // An exception cannot leave a noexcept function: C++ calls std::terminate instead, so the report
  // has to come from there and still show the thrower's frames.
  EXPECT_EXIT(RunMainTask([]() noexcept { CallsThrower("no handler"); }),
              ::testing::ExitedWithCode(2),
              AllOf(HasSubstr("panic: no handler\n"), HasSubstr("ThrowFromDeepInside")));
}

TEST_F(MainTaskDeathTest, FaultInAStartedTaskEndsTheProcessWithoutOtherCleanUps) {
  // The main task loops without end, so the worker's fault is what ends the child. The worker's
  // guard runs as its own stack unwinds; main's stack is not unwound, so its message must be
  // absent.
  EXPECT_EXIT(
      {
        RunMainTask([] {
          ScopeGuard main_clean_up([] { log::WriteStderr("main clean-up\n"); });
          StartTask("worker", [] {
            ScopeGuard own([] { log::WriteStderr("worker clean-up\n"); });
            CallsThrower("worker boom");
          });
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
      },
      ::testing::ExitedWithCode(2),
      AllOf(ContainsRegex("worker clean-up\npanic: worker boom\n\ntask worker \\[running\\]:\n"),
            HasSubstr("ThrowFromDeepInside"), Not(HasSubstr("main clean-up"))));
}

TEST(StartTaskTest, RunsTheTaskOnAnotherThreadUnderItsName) {
  std::promise<std::pair<std::thread::id, std::string>> ran;
  StartTask("probe-with-a-long-name", [&] {
    // Linux thread names hold 15 characters and a terminating null, so the 22-character name is
    // expected back cut to "probe-with-a-lo".
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    ran.set_value({std::this_thread::get_id(), name});
  });
  auto [id, name] = ran.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(name, "probe-with-a-lo");
}

TEST(StartThreadTest, AFailedStartIsAFaultThatNamesTheThreadAndTheCause) {
  // The hook answers a thread start with an errno value, 0 letting it go ahead: "doomed" is
  // refused while "spared" runs under the same hook.
  SetThreadStartHookForTesting([](std::string_view name) { return name == "doomed" ? EAGAIN : 0; });
  try {
    StartThread("doomed", [] {}).join();
    ADD_FAILURE() << "the start did not fail";
  } catch (const ThreadStartError& e) {
    EXPECT_STREQ(e.what(), "start thread doomed: resource temporarily unavailable");
    EXPECT_EQ(e.code(), EAGAIN);
  }
  bool ran = false;
  StartThread("spared", [&] { ran = true; }).join();
  // Clears the hook so that later tests in this process can start threads as usual.
  SetThreadStartHookForTesting({});
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace platform::fault
