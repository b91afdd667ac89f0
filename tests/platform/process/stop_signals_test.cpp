/*
 * Tests stop-signal handling from two sides. A table of cases drives a child process with real
 * SIGTERM and SIGINT and compares its exit status and whole stdout, while two further tests call
 * StopSignals::Install inside the test process, where no signal is sent. Test and child stay in
 * step through stdout: each signal goes out only after the expected text has been seen. The
 * failure case makes a thread start fail through a test hook, which is cleared again before the
 * results are checked.
 */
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
    std::string mode;  // what the child does on the first signal: "return", "linger" or "hang"
    std::vector<int> signals;
    std::string before_second;  // what the child says before the second signal is sent
    // A status of 0 needs the child to return from main by itself; a case ending in SIGINT, signal
    // 2, expects 130.
    int status;                 // 128 + n: killed by signal n
    std::string output;
  };
  const std::string ready = "worker blocks them\nready\n";
  const Case cases[] = {
      {"SIGTERM asks to stop",
       "return",
       {SIGTERM},
       "",
       0,
       ready + StopLine(SIGTERM) + "clean exit\n"},
      {"SIGINT asks to stop", "return", {SIGINT}, "", 0, ready + StopLine(SIGINT) + "clean exit\n"},
      {"a second SIGTERM while stopping",
       "hang",
       {SIGTERM, SIGTERM},
       StopLine(SIGTERM),
       128 + SIGTERM,
       ready + StopLine(SIGTERM)},
      {"SIGINT after SIGTERM",
       "hang",
       {SIGTERM, SIGINT},
       StopLine(SIGTERM),
       128 + SIGINT,
       ready + StopLine(SIGTERM)},
      {"SIGTERM after SIGINT",
       "hang",
       {SIGINT, SIGTERM},
       StopLine(SIGINT),
       128 + SIGTERM,
       ready + StopLine(SIGINT)},
      {"a second signal after the watcher ended",
       "linger",
       {SIGTERM, SIGINT},
       "watcher ended\n",
       128 + SIGINT,
       ready + StopLine(SIGTERM) + "watcher ended\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::Process child({.argv = {STOP_SIGNALS_CHILD, c.mode}});
    // The child prints "ready" only after Install has returned. A signal sent earlier could meet
    // the default action and kill the child without any stop line.
    ASSERT_TRUE(child.WaitForStdout(ready)) << child.Stdout() << child.Stderr();
    for (size_t i = 0; i < c.signals.size(); ++i) {
      // Equal standard signals that are pending together merge into one, so the second waits until
      // the child has reported the first. In the "linger" case it waits for "watcher ended", which
      // puts it after the StopSignals is gone.
      if (i == 1) {
        ASSERT_TRUE(child.WaitForStdout(c.before_second)) << child.Stdout();
      }
      child.Signal(c.signals[i]);
    }
    EXPECT_EQ(child.Wait(), c.status) << child.Stderr();
    // Comparing the whole output also shows that the second signal did not run the callback again:
    // there is one stop line.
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
  // Only the thread named "signals" is refused; returning 0 lets others start.
  fault::SetThreadStartHookForTesting(
      [](std::string_view name) { return name == "signals" ? EAGAIN : 0; });
  auto installed = StopSignals::Install([](int) {});
  fault::SetThreadStartHookForTesting({});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text, "start thread signals: resource temporarily unavailable");
  EXPECT_EQ(installed.error().code, EAGAIN);
  // With a null new set, pthread_sigmask changes nothing and just reports the current mask.
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
  EXPECT_EQ(sigismember(&mask, SIGINT), 0);
}

}  // namespace
}  // namespace platform::process
