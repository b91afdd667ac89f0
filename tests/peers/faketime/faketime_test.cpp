// The fake clock fixture: the child starts at the given local time, and every kind of timed
// wait keeps its real length, whether the fake lies before or after the real time (a wait that
// ends at once spins, one that ends hours late hangs).

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "faketime.hpp"
#include "support.hpp"

namespace testing_support {
namespace {

TEST(FakeTimeTest, StartsAtTheGivenLocalTimeAndKeepsWaitsReal) {
  ASSERT_TRUE(FakeTimeAvailable()) << "libfaketime.so.1 not found (Debian package faketime)";
  for (const std::string start : {"2019-01-02 23:59:58", "2099-06-30 12:00:00"}) {
    std::map<std::string, std::string> env = FakeTimeEnvironment(start);
    env["TZ"] = "Asia/Shanghai";
    Process probe({.argv = {(BinaryDir() / "bin" / "faketime_probe").string()}, .env_set = env});
    ASSERT_EQ(probe.Wait(), 0) << start << "\n" << probe.Stderr();
    std::istringstream lines(probe.Stdout());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "start " + start.substr(0, 16));
    int kinds = 0;
    std::string kind;
    double milliseconds = 0;
    while (lines >> kind >> milliseconds) {
      ++kinds;
      EXPECT_GE(milliseconds, 95) << start << ": " << kind << " ended early";
    }
    EXPECT_EQ(kinds, 4) << probe.Stdout();
  }
}

}  // namespace
}  // namespace testing_support
