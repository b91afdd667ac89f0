// The group client in process against the Kafka mock cluster, with its partition threads at
// work: a fetch position that falls out of the retained range, what a member does with
// partitions it keeps across a rebalance, an orderly stop, and the figures it keeps for metrics.
// consumer_group_start_test has where claimed partitions start.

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
// A fetch position that retention overtakes during a session.

TEST(ConsumerGroupReset, APositionOvertakenByRetentionResumesAtTheEarliestRetained) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  const std::string group = Group("overtaken");
  cluster.Commit(group, kTopic, 0, 0);
  ResetLog resets;
  kafka::ClientOptions options = TestOptions(cluster, group);
  options.on_offset_reset = resets.Sink();
  // librdkafka fetches no more for the partition while a message waits in its queue.
  options.properties.push_back({"queued.min.messages", "1"});
  GroupMember member(options, {kTopic}, {.hold_after = 0});
  ASSERT_TRUE(Eventually([&] { return IsMember(member); }, 20s));
  // The first message is held in the handler, and at most one more is fetched behind it, while
  // retention moves the log start past the fetch position.
  cluster.Produce(kTopic, 0, {"first"});
  ASSERT_TRUE(Eventually([&] { return member.handed() == 1; }, 20s));
  cluster.TrimBelow(kTopic, 0, 4);
  const int64_t low = cluster.StartOffset(kTopic, 0);
  member.Open();

  ASSERT_TRUE(Eventually([&] { return !resets.Resets().empty(); }, 20s));
  const kafka::OffsetReset reset = resets.Resets()[0];
  EXPECT_EQ(reset.topic, kTopic);
  EXPECT_EQ(reset.partition, 0);
  EXPECT_EQ(reset.to, low);
  EXPECT_LT(reset.from, low);
  ASSERT_TRUE(Eventually([&] { return member.Records().size() > size_t(reset.from); }, 20s));
  // Before the jump: every offset from 0 in order; after it: the earliest retained.
  std::vector<int64_t> offsets;
  for (const auto& r : member.Records()) offsets.push_back(r.offset);
  offsets.resize(reset.from + 1);
  std::vector<int64_t> expected;
  for (int64_t o = 0; o < reset.from; ++o) expected.push_back(o);
  expected.push_back(low);
  EXPECT_EQ(offsets, expected);
}

// ---------------------------------------------------------------------------------------------
// Rebalances.

// A member is busy with a backlog when a second member joins. The mock refuses commits while
// the group rebalances, so the first member's last marks never reach the group; the partitions
// it keeps must still not be processed again by it, and together the two process everything.
TEST(ConsumerGroupRebalance, APartitionKeptAcrossARebalanceIsNotProcessedAgain) {
  constexpr int kPartitions = 4;
  constexpr int kPerPartition = 600;
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, kPartitions}}});
  const std::string group = Group("keep");
  for (int p = 0; p < kPartitions; ++p) {
    cluster.Commit(group, kTopic, p, 0);
    cluster.Produce(kTopic, p, Values("m", 0, kPerPartition));
  }
  GroupMember first(TestOptions(cluster, group), {kTopic}, {.per_message = 4ms});
  ASSERT_TRUE(Eventually([&] { return first.handed() > 0; }, 20s));
  GroupMember second(TestOptions(cluster, group), {kTopic}, {.per_message = 4ms});
  ASSERT_TRUE(Eventually([&] { return IsMember(second); }, 20s));

  ASSERT_TRUE(Eventually(
      [&] {
        auto tally = kafka_test::Tally({&first, &second});
        for (int p = 0; p < kPartitions; ++p) {
          if (tally[p].size() != static_cast<size_t>(kPerPartition)) return false;
        }
        return true;
      },
      60s));
  first.StopAndWait();
  second.StopAndWait();
  for (const GroupMember* member : {&first, &second}) {
    for (const auto& [p, seen] : kafka_test::Tally({member})) {
      for (const auto& [offset, times] : seen) {
        EXPECT_EQ(times, 1) << "partition " << p << " offset " << offset << " processed again";
      }
    }
  }
}

// More members than partitions: the one left without a partition is a member all the same.
TEST(ConsumerGroupRebalance, AMemberWithoutPartitionsIsAMemberOfTheGroup) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  const std::string group = Group("idle");
  GroupMember first(TestOptions(cluster, group), {kTopic});
  ASSERT_TRUE(Eventually([&] { return IsMember(first); }, 20s));
  GroupMember second(TestOptions(cluster, group), {kTopic});
  // The second member's first assignment comes with the rebalance that it caused.
  EXPECT_TRUE(Eventually(
      [&] {
        return IsMember(first) && IsMember(second) &&
               first.control().Stats().assigned_partitions +
                       second.control().Stats().assigned_partitions ==
                   1 &&
               second.control().Stats().rebalances == 1;
      },
      20s));
  EXPECT_TRUE(first.Errors().empty());
  EXPECT_TRUE(second.Errors().empty());
}

// ---------------------------------------------------------------------------------------------
// An orderly stop.

// A member is stopped in the middle of a backlog, with one message in hand on each partition;
// a second member of the group then takes over. The first finishes only the messages in hand,
// and every message is processed exactly once: the first member commits what it processed.
TEST(ConsumerGroupStop, EveryMessageIsProcessedOnceAcrossAStopAndTheNextMember) {
  constexpr int kPartitions = 3;
  constexpr int kPerPartition = 400;
  constexpr size_t kBeforeTheStop = 300;
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, kPartitions}}});
  const std::string group = Group("stop");
  for (int p = 0; p < kPartitions; ++p) {
    cluster.Commit(group, kTopic, p, 0);
    cluster.Produce(kTopic, p, Values("m", 0, kPerPartition));
  }
  GroupMember first(TestOptions(cluster, group), {kTopic}, {.hold_after = kBeforeTheStop});
  ASSERT_TRUE(Eventually([&] { return first.handed() == kBeforeTheStop + kPartitions; }, 30s));
  first.StopAndWait();
  EXPECT_EQ(first.Records().size(), kBeforeTheStop + kPartitions);
  EXPECT_EQ(first.control().Stats().state, kafka::ConsumerState::kStopped);

  GroupMember second(TestOptions(cluster, group), {kTopic});
  ASSERT_TRUE(Eventually(
      [&] {
        return first.Records().size() + second.Records().size() >=
               static_cast<size_t>(kPartitions * kPerPartition);
      },
      30s));
  second.StopAndWait();
  auto tally = kafka_test::Tally({&first, &second});
  for (int p = 0; p < kPartitions; ++p) {
    ASSERT_EQ(tally[p].size(), static_cast<size_t>(kPerPartition)) << "partition " << p;
    for (const auto& [offset, times] : tally[p]) {
      EXPECT_EQ(times, 1) << "partition " << p << " offset " << offset;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Figures.

std::optional<kafka::PartitionStats> Partition(const kafka::ConsumerStats& stats,
                                               int32_t partition) {
  for (const auto& p : stats.partitions) {
    if (p.partition == partition) return p;
  }
  return std::nullopt;
}

TEST(ConsumerGroupStats, CountMarkedMessagesAndShowTheLagOfAssignedPartitions) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 2}}});
  GroupMember member(TestOptions(cluster, Group("stats")), {kTopic}, {.hold_after = 0});
  ASSERT_TRUE(Eventually([&] { return IsMember(member); }, 20s));
  kafka::ConsumerStats stats = member.control().Stats();
  EXPECT_EQ(stats.assigned_partitions, 2);
  EXPECT_EQ(stats.rebalances, 1u);

  // Ten messages wait behind the one held in the handler: none is processed, ten are behind.
  cluster.Produce(kTopic, 1, Values("m", 0, 10));
  EXPECT_TRUE(Eventually(
      [&] {
        std::optional<kafka::PartitionStats> p = Partition(member.control().Stats(), 1);
        return p && p->lag == 10;
      },
      10s));
  EXPECT_EQ(Partition(member.control().Stats(), 1).value().messages, 0u);
  member.Open();
  EXPECT_TRUE(Eventually(
      [&] {
        std::optional<kafka::PartitionStats> p = Partition(member.control().Stats(), 1);
        return p && p->messages == 10 && p->lag == 0;
      },
      10s));
  EXPECT_EQ(Partition(member.control().Stats(), 0).value().messages, 0u);

  member.StopAndWait();
  stats = member.control().Stats();
  EXPECT_EQ(stats.state, kafka::ConsumerState::kStopped);
  EXPECT_EQ(stats.assigned_partitions, 0);
  ASSERT_TRUE(Partition(stats, 1).has_value());
  EXPECT_EQ(Partition(stats, 1)->messages, 10u);
  EXPECT_FALSE(Partition(stats, 1)->lag.has_value());
}

}  // namespace
