// Where the group client starts a claimed partition, in process against the Kafka mock cluster:
// never committed, committed in range, committed below the log start, committed beyond the end.
// One partition, one member: the partition threads' interplay is consumer_group_test's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "group_member.hpp"
#include "mock_cluster.hpp"
#include "platform/kafka/consumer_group.hpp"
#include "platform/kafka/control.hpp"
#include "support.hpp"

namespace {

namespace kafka = platform::kafka;
using kafka_test::Group;
using kafka_test::GroupMember;
using kafka_test::IsMember;
using kafka_test::MockCluster;
using kafka_test::ResetLog;
using kafka_test::TestOptions;
using kafka_test::Values;
using namespace std::chrono_literals;
using testing_support::Eventually;

constexpr char kTopic[] = "traces";

// ---------------------------------------------------------------------------------------------
// Where a claimed partition starts.

enum class Committed { kNever, kInRange, kBelowTheLogStart, kBeyondTheEnd };

struct StartCase {
  const char* name;
  Committed committed;
};

class ConsumerGroupStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ConsumerGroupStart, BeginsWhereTheGroupLeftOffAndNeverBeforeWhatTheBrokerHolds) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  const std::string group = Group("start");
  cluster.Produce(kTopic, 0, Values("early-", 0, 5));
  int64_t expected_start = 0;
  std::optional<kafka::OffsetReset> expected_reset;
  switch (GetParam().committed) {
    case Committed::kNever:
      expected_start = 5;  // the newest: what was produced before the join is skipped
      break;
    case Committed::kInRange:
      cluster.Commit(group, kTopic, 0, 2);
      expected_start = 2;
      break;
    case Committed::kBelowTheLogStart:
      cluster.Commit(group, kTopic, 0, 2);
      cluster.TrimBelow(kTopic, 0, 2);
      expected_start = cluster.StartOffset(kTopic, 0);
      expected_reset = kafka::OffsetReset{kTopic, 0, 2, expected_start};
      break;
    case Committed::kBeyondTheEnd:
      cluster.Commit(group, kTopic, 0, 1000);
      expected_start = 0;
      expected_reset = kafka::OffsetReset{kTopic, 0, 1000, 0};
      break;
  }
  ResetLog resets;
  kafka::ClientOptions options = TestOptions(cluster, group);
  options.on_offset_reset = resets.Sink();
  // The production back-off after a failed fetch: a start that the broker refuses would stall
  // the partition for 100 s.
  options.properties.push_back({"fetch.error.backoff.ms", "100000"});
  GroupMember member(options, {kTopic});
  ASSERT_TRUE(Eventually([&] { return IsMember(member); }, 20s));
  if (GetParam().committed == Committed::kNever) {
    // The start reaches the group at once, before anything is processed: whichever member
    // claims the partition next resumes there.
    EXPECT_TRUE(Eventually([&] { return cluster.Committed(group, kTopic, 0) == 5; }, 10s));
  }
  const int64_t end = cluster.EndOffset(kTopic, 0);
  cluster.Produce(kTopic, 0, {"late"});

  ASSERT_TRUE(Eventually(
      [&] {
        auto records = member.Records();
        return !records.empty() && records.back().value == "late";
      },
      20s));
  std::vector<int64_t> offsets;
  for (const auto& r : member.Records()) offsets.push_back(r.offset);
  std::vector<int64_t> expected;
  for (int64_t o = expected_start; o <= end; ++o) expected.push_back(o);
  EXPECT_EQ(offsets, expected);

  std::vector<kafka::OffsetReset> got = resets.Resets();
  ASSERT_EQ(got.size(), expected_reset ? 1u : 0u);
  if (expected_reset) {
    EXPECT_EQ(got[0].topic, expected_reset->topic);
    EXPECT_EQ(got[0].partition, expected_reset->partition);
    EXPECT_EQ(got[0].from, expected_reset->from);
    EXPECT_EQ(got[0].to, expected_reset->to);
  }
  EXPECT_TRUE(member.Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsumerGroupStart,
    ::testing::Values(StartCase{"NeverCommitted", Committed::kNever},
                      StartCase{"CommittedInRange", Committed::kInRange},
                      StartCase{"CommittedBelowTheLogStart", Committed::kBelowTheLogStart},
                      StartCase{"CommittedBeyondTheEnd", Committed::kBeyondTheEnd}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
