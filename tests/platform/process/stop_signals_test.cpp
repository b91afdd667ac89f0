#include "platform/process/stop_signals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fault/fault.hpp"
#include "support.hpp"

namespace platform::process {
namespace {

using ::testing::HasSubstr;

std::string StopLine(int signal) { return "stop " + std::to_string(signal) + "\n"; }

// Real signals, sent from outside to a child that installed the stop signals.
TEST(StopSignalsTest, TheFirstSignalAsksToStopAndASecondEndsTheProcess) {
  struct Case {
    std::string name;
    std::string mode;  // what the child's stop callback does: "return" or "hang"
    std::vector<int> signals;
    int status;  // 128 + n: killed by signal n
    std::string output;
  };
  const Case cases[] = {
      {"SIGTERM asks to stop",
       "return",
       {SIGTERM},
       0,
       "worker blocks them\nready\n" + StopLine(SIGTERM) + "clean exit\n"},
      {"SIGINT asks to stop",
       "return",
       {SIGINT},
       0,
       "worker blocks them\nready\n" + StopLine(SIGINT) + "clean exit\n"},
      {"a second SIGTERM",
       "hang",
       {SIGTERM, SIGTERM},
       128 + SIGTERM,
       "worker blocks them\nready\n" + StopLine(SIGTERM)},
      {"SIGINT after SIGTERM",
       "hang",
       {SIGTERM, SIGINT},
       128 + SIGINT,
       "worker blocks them\nready\n" + StopLine(SIGTERM)},
      {"SIGTERM after SIGINT",
       "hang",
       {SIGINT, SIGTERM},
       128 + SIGTERM,
       "worker blocks them\nready\n" + StopLine(SIGINT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Process child({.argv = {STOP_SIGNALS_CHILD, c.mode}});
    ASSERT_TRUE(child.WaitForStdout("ready\n")) << child.Stdout() << child.Stderr();
    for (size_t i = 0; i < c.signals.size(); ++i) {
      child.Signal(c.signals[i]);
      // The second signal goes only to a process that has taken the first.
      if (i == 0 && c.signals.size() > 1) {
        ASSERT_TRUE(child.WaitForStdout(StopLine(c.signals[0])));
      }
    }
    EXPECT_EQ(child.Wait(), c.status) << child.Stderr();
    EXPECT_EQ(child.Stdout(), c.output);
  }
}

TEST(StopSignalsTest, DestroyingItEndsTheWatcherWithoutASignal) {
  auto installed = StopSignals::Install([](int) { ADD_FAILURE() << "no signal was sent"; });
  ASSERT_TRUE(installed) << installed.error().text;
  installed->reset();  // returns once the watcher has ended
}

TEST(StopSignalsTest, AFailedStartIsAnErrorAndLeavesTheMaskAsItWas) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr), 0);  // whatever an earlier test left
  fault::SetThreadStartHookForTesting(
      [](std::string_view name) { return name == "signals" ? EAGAIN : 0; });
  auto installed = StopSignals::Install([](int) {});
  fault::SetThreadStartHookForTesting({});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "start thread signals: resource temporarily unavailable");
  EXPECT_EQ(installed.error().code, EAGAIN);
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
  EXPECT_EQ(sigismember(&mask, SIGINT), 0);
}

}  // namespace
}  // namespace platform::process
