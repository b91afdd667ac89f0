// The fault report when stack traces cannot be named: no thread for the symbolizer, a fault on
// the symbolizer's own thread, no memory. Each case runs in a child process (a death test), so
// that the symbolizer, the start seam and the allocation switch start afresh; a child that hangs
// is ended by its alarm and fails the expectation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "alloc_failure.hpp"
#include "platform/fault/fault.hpp"
#include "platform/fault/symbolizer.hpp"
#include "platform/log/log.hpp"

namespace platform::fault {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr unsigned kWatchdogSeconds = 60;

// The first two frames of an addresses-only trace.
constexpr char kAddressFrames[] = "\n 0# 0x[0-9a-f]+\n 1# 0x[0-9a-f]+\n";

[[gnu::noinline]] void ThrowFromDeepInside(const std::string& text) {
  throw std::runtime_error(text);
}

[[gnu::noinline]] void CallsThrower(const std::string& text) {
  ThrowFromDeepInside(text);
  asm volatile("");  // keeps this frame from becoming a tail call
}

void RefuseTheSymbolizerThread() {
  SetThreadStartHookForTesting(
      [](std::string_view name) { return name == "symbolizer" ? EAGAIN : 0; });
}

void ParkForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

using ReportDeathTest = ::testing::Test;

TEST_F(ReportDeathTest, WithoutASymbolizerThreadEveryReportHasAddresses) {
  struct Case {
    std::string name;
    std::function<void()> fault;  // raises a fault that ends the process
    std::string task;
  };
  const Case cases[] = {
      {"main task", [] { RunMainTask([] { CallsThrower("no names"); }); }, "main"},
      {"started task",
       [] {
         StartTask("request", [] { CallsThrower("no names"); });
         ParkForever();
       },
       "request"},
      {"through a noexcept boundary",
       [] { RunMainTask([]() noexcept { CallsThrower("no names"); }); }, "terminating"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::alarm(kWatchdogSeconds);
          RefuseTheSymbolizerThread();
          c.fault();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(2),
        AllOf(ContainsRegex("^panic: no names\n\ntask " + c.task +
                            " \\[running\\]:" + kAddressFrames),
              Not(HasSubstr("ThrowFromDeepInside"))));
  }
}

TEST_F(ReportDeathTest, WithoutASymbolizerThreadTrapFaultRendersAddresses) {
  EXPECT_EXIT(
      {
        ::alarm(kWatchdogSeconds);
        RefuseTheSymbolizerThread();
        std::optional<std::string> fault = TrapFault([] { CallsThrower("trapped"); });
        log::WriteStderr(fault ? *fault : "no fault\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      AllOf(ContainsRegex(std::string("^trapped") + kAddressFrames),
            Not(HasSubstr("ThrowFromDeepInside"))));
}

TEST_F(ReportDeathTest, AFaultOfTheSymbolizerThreadIsReportedWithAddresses) {
  EXPECT_EXIT(
      {
        ::alarm(kWatchdogSeconds);
        internal::SetSymbolizerHookForTesting([] { CallsThrower("symbolizer boom"); });
        (void)TrapFault([] { CallsThrower("asks for names"); });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2),
      ContainsRegex(std::string("^panic: symbolizer boom\n\ntask symbolizer \\[running\\]:") +
                    kAddressFrames));
}

TEST_F(ReportDeathTest, TrapFaultOnTheSymbolizerThreadRendersAddresses) {
  EXPECT_EXIT(
      {
        ::alarm(kWatchdogSeconds);
        internal::SetSymbolizerHookForTesting([] {
          internal::SetSymbolizerHookForTesting({});
          std::optional<std::string> nested = TrapFault([] { CallsThrower("nested"); });
          log::WriteStderr(nested ? *nested : "no fault\n");
        });
        std::optional<std::string> outer = TrapFault([] { CallsThrower("outer"); });
        log::WriteStderr(outer ? *outer : "no fault\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      // The symbolizer thread cannot name its own trace; the request it then serves is named.
      ContainsRegex(std::string("^nested") + kAddressFrames +
                    "(.*\n)*outer\n 0# [^\n]*ThrowFromDeepInside"));
}

TEST_F(ReportDeathTest, OutOfMemoryTheReportStillComesWithAddresses) {
  if (!testing_support::kAllocationFailureWorks) GTEST_SKIP() << "operator new is not ours";
  struct Case {
    std::string name;
    bool symbolizer_running;  // the symbolizer thread already serves (it fails to name)
  };
  for (const Case& c : {Case{"no symbolizer yet", false}, Case{"symbolizer running", true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::alarm(kWatchdogSeconds);
          if (c.symbolizer_running) (void)TrapFault([] { CallsThrower("warm up"); });
          try {
            CallsThrower("oom boom");
          } catch (...) {
            testing_support::ScopedAllocationFailure out_of_memory;
            ReportAndExit("main");
          }
        },
        ::testing::ExitedWithCode(2),
        AllOf(ContainsRegex(std::string("^panic: oom boom\n\ntask main \\[running\\]:") +
                            kAddressFrames),
              Not(HasSubstr("ThrowFromDeepInside"))));
  }
}

TEST_F(ReportDeathTest, OutOfMemoryTrapFaultStillReturnsTheFault) {
  if (!testing_support::kAllocationFailureWorks) GTEST_SKIP() << "operator new is not ours";
  EXPECT_EXIT(
      {
        ::alarm(kWatchdogSeconds);
        std::optional<testing_support::ScopedAllocationFailure> out_of_memory;
        std::optional<std::string> fault = TrapFault([&] {
          // Runs as the fault unwinds, so the rendering meets no memory.
          ScopeGuard start_failing([&] { out_of_memory.emplace(); });
          CallsThrower("oom boom");
        });
        out_of_memory.reset();
        log::WriteStderr(fault ? "fault: " + *fault : "no fault\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ContainsRegex("^fault: oom boom"));
}

}  // namespace
}  // namespace platform::fault
