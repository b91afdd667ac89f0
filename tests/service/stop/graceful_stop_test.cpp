// Faults that unwind main around the graceful stop: each must end the process with its report
// (exit status 2), never hang in a join or lose the report to std::terminate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "support.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

struct FaultCase {
  const char* mode;
  const char* fault_text;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.mode; }

class GracefulStopFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(GracefulStopFault, EndsWithTheFaultsReport) {
  testing_support::Process child({.argv = {GRACEFUL_STOP_CHILD, GetParam().mode}});
  EXPECT_EQ(child.Wait(20s), 2) << child.Stderr();
  EXPECT_THAT(child.Stderr(), HasSubstr(std::string("panic: ") + GetParam().fault_text));
  EXPECT_THAT(child.Stderr(), Not(HasSubstr("terminate called")));
}

INSTANTIATE_TEST_SUITE_P(Cases, GracefulStopFault,
                         ::testing::Values(FaultCase{"signal-then-fault", "fault during start-up"},
                                           FaultCase{"admin-then-fault",
                                                     "fault with the admin listener serving"}),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.mode; *c != '\0'; ++c) {
                             if (*c != '-') name += *c;
                           }
                           return name;
                         });

}  // namespace
