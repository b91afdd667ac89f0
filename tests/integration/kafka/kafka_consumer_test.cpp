// The consumer loop end to end with several partitions at work: the real mirabelt binary (and,
// where a test waits for group sessions to end, the consumer task alone with a shorter session)
// against librdkafka's mock cluster (tests/peers/kafka_mock) and a loopback UDP receiver
// standing in for InfluxDB. See instance.hpp for how messages and datagrams name each other.
// kafka_consumer_output_test has the cases about what the binary prints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "instance.hpp"
#include "mock_cluster.hpp"
#include "service/span_decoder.hpp"
#include "service/trace_msg.hpp"
#include "support.hpp"

namespace {

using namespace kafka_test;
using testing_support::Eventually;
using testing_support::UdpReceiver;
using namespace std::chrono_literals;

constexpr char kTopic[] = "traces";

TEST(KafkaConsumer, DeliversEveryMessagesDatagramsInPartitionOrder) {
  constexpr int kPartitions = 4;
  constexpr int kPerPartition = 30;
  MockCluster cluster({.brokers = 3, .topics = {{kTopic, kPartitions}}});
  Service service(cluster.bootstrap(), kTopic, UniqueGroup("order"));
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&service.udp()}, false),
            std::vector<int>(kPartitions, 0));

  std::map<int, std::vector<std::string>> expected;
  size_t total = 0;
  for (int p = 0; p < kPartitions; ++p) {
    std::vector<std::string> values;
    for (int seq = 0; seq < kPerPartition; ++seq) {
      // 1 to 3 SERVER spans; short enough that lines could share a datagram, which they must not.
      std::vector<Span> spans;
      for (int k = 0; k <= seq % 3; ++k)
        spans.push_back({"op" + std::to_string(k), Tag(p, seq), seq * 10 + k});
      values.push_back(SpanMessage(spans));
      for (auto& d : ExpectedDatagrams(values.back(), spans)) expected[p].push_back(d);
    }
    total += expected[p].size();
    cluster.Produce(kTopic, p, values);
  }

  // Each partition's datagrams arrive in order, so anything beyond the expected arrives before
  // that partition's marker.
  ASSERT_TRUE(AwaitMarkers(cluster, kTopic, kPartitions, service.udp()));
  auto data = AwaitData(service.udp(), total);
  std::map<int, std::vector<std::string>> got;
  for (const auto& d : data) got[ParseTag(SysName(d))->first].push_back(d);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(service.process().Stdout(), "");
}

TEST(KafkaConsumer, SkipsMessagesProducedBeforeTheGroupFirstJoined) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 2}}});
  for (int p = 0; p < 2; ++p) cluster.Produce(kTopic, p, {OneSpan(p, 0), OneSpan(p, 1)});
  Service service(cluster.bootstrap(), kTopic, UniqueGroup("fresh"));
  ASSERT_EQ(AwaitOwners(cluster, kTopic, 2, {&service.udp()}, false), std::vector<int>(2, 0));
  for (int p = 0; p < 2; ++p) cluster.Produce(kTopic, p, {OneSpan(p, 2)});

  // Partition order puts any early message ahead of the late one.
  auto seqs = SeqsByPartition(AwaitData(service.udp(), 2));
  EXPECT_EQ(seqs, (std::map<int, std::vector<int>>{{0, {2}}, {1, {2}}}));
}

TEST(KafkaConsumer, TwoInstancesOfOneGroupSplitThePartitions) {
  constexpr int kPartitions = 4;
  constexpr int kPerPartition = 20;
  MockCluster cluster({.brokers = 3, .topics = {{kTopic, kPartitions}}});
  const std::string group = UniqueGroup("split");
  Service first(cluster.bootstrap(), kTopic, group, Instance::kFastMember);
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&first.udp()}, false),
            std::vector<int>(kPartitions, 0));
  Service second(cluster.bootstrap(), kTopic, group, Instance::kFastMember);
  std::vector<int> owners =
      AwaitOwners(cluster, kTopic, kPartitions, {&first.udp(), &second.udp()}, true);
  ASSERT_EQ(std::count(owners.begin(), owners.end(), -1), 0);
  // The range assignor gives each member a contiguous half.
  EXPECT_EQ(std::count(owners.begin(), owners.end(), owners[0]), kPartitions / 2);
  EXPECT_TRUE(std::is_sorted(owners.begin(), owners.end()) ||
              std::is_sorted(owners.rbegin(), owners.rend()));

  size_t per_owner[2] = {0, 0};
  for (int p = 0; p < kPartitions; ++p) {
    std::vector<std::string> values;
    for (int seq = 0; seq < kPerPartition; ++seq) values.push_back(OneSpan(p, seq));
    cluster.Produce(kTopic, p, values);
    per_owner[owners[p]] += kPerPartition;
  }
  UdpReceiver* receivers[2] = {&first.udp(), &second.udp()};
  std::vector<int> all(kPerPartition);
  for (int i = 0; i < kPerPartition; ++i) all[i] = i;
  for (int r = 0; r < 2; ++r) {
    auto seqs = SeqsByPartition(AwaitData(*receivers[r], per_owner[r]));
    for (int p = 0; p < kPartitions; ++p) {
      if (owners[p] == r) {
        EXPECT_EQ(seqs[p], all) << "partition " << p << " at its owner";
      } else {
        EXPECT_TRUE(seqs[p].empty()) << "partition " << p << " also at the other instance";
      }
    }
  }
  // A rebalance prints nothing.
  EXPECT_EQ(first.process().Stdout(), "");
  EXPECT_EQ(second.process().Stdout(), "");
}

// Checks one partition's record across a crash: the first instance saw 0..a in order, the
// second continues from some c <= a + 1 without gap to the end; duplicates (c..a) only of what
// the first had processed before it died.
void ExpectCoveredInOrder(int partition, const std::vector<int>& before,
                          const std::vector<int>& after, int count) {
  for (size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(before[i], static_cast<int>(i)) << "partition " << partition << " before the kill";
  }
  ASSERT_FALSE(after.empty()) << "partition " << partition;
  const int resume = after.front();
  EXPECT_LE(resume, static_cast<int>(before.size())) << "gap in partition " << partition;
  for (size_t i = 0; i < after.size(); ++i) {
    ASSERT_EQ(after[i], resume + static_cast<int>(i)) << "partition " << partition << " after";
  }
  EXPECT_EQ(after.back(), count - 1) << "partition " << partition;
}

TEST(KafkaConsumer, ConsumesAtLeastOnceAcrossAKilledInstance) {
  constexpr int kPartitions = 2;
  constexpr int kBeforeKill = 3000;
  constexpr int kAfterKill = 50;
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, kPartitions}}});
  const std::string group = UniqueGroup("crash");
  auto produce = [&](int from, int to) {
    for (int p = 0; p < kPartitions; ++p) {
      std::vector<std::string> values;
      for (int seq = from; seq < to; ++seq) values.push_back(OneSpan(p, seq));
      cluster.Produce(kTopic, p, values);
    }
  };
  Service first(cluster.bootstrap(), kTopic, group, Instance::kFastMember);
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&first.udp()}, false),
            std::vector<int>(kPartitions, 0));
  produce(0, kBeforeKill);
  // Kill it mid-stream, once every partition has committed some of its work.
  AwaitData(first.udp(), kBeforeKill / 4);
  ASSERT_TRUE(Eventually(
      [&] {
        for (int p = 0; p < kPartitions; ++p) {
          if (cluster.Committed(group, kTopic, p) <= 0) return false;
        }
        return true;
      },
      20s));
  first.process().Kill();
  std::map<int, std::vector<int>> before = SeqsByPartition(first.udp().Datagrams());
  produce(kBeforeKill, kBeforeKill + kAfterKill);

  Service second(cluster.bootstrap(), kTopic, group, Instance::kFastMember);
  // The dead member keeps its partitions until its session has expired.
  std::map<int, std::vector<int>> after;
  (void)testing_support::Eventually(
      [&] {
        after = SeqsByPartition(second.udp().Datagrams());
        for (int p = 0; p < kPartitions; ++p) {
          if (after[p].empty() || after[p].back() != kBeforeKill + kAfterKill - 1) return false;
        }
        return true;
      },
      40s);
  for (int p = 0; p < kPartitions; ++p) {
    ExpectCoveredInOrder(p, before[p], after[p], kBeforeKill + kAfterKill);
  }
}

// SIGTERM in the middle of a backlog: the binary finishes the messages in hand, commits, leaves
// the group and exits with status 0; the next instance resumes exactly there. Every message is
// processed once: none twice, none skipped.
TEST(KafkaConsumer, ASigtermMidBacklogAndARestartProcessEveryMessageOnce) {
  constexpr int kPartitions = 2;
  constexpr int kBacklog = 3000;
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, kPartitions}}});
  const std::string group = UniqueGroup("sigterm");
  Service first(cluster.bootstrap(), kTopic, group, Instance::kMirabelt);
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&first.udp()}, false),
            std::vector<int>(kPartitions, 0));
  for (int p = 0; p < kPartitions; ++p) {
    std::vector<std::string> values;
    for (int seq = 0; seq < kBacklog; ++seq) values.push_back(OneSpan(p, seq));
    cluster.Produce(kTopic, p, values);
  }
  AwaitData(first.udp(), kBacklog / 4);
  first.process().Signal(SIGTERM);
  EXPECT_EQ(first.process().Wait(60s), 0);
  EXPECT_THAT(first.process().Stderr(), testing::HasSubstr(" stopping on SIGTERM: "));
  EXPECT_THAT(first.process().Stderr(), testing::EndsWith(" stopped\n"));
  const std::map<int, std::vector<int>> before = SeqsByPartition(first.udp().Datagrams());

  Service second(cluster.bootstrap(), kTopic, group, Instance::kMirabelt);
  const std::map<int, std::set<int>> missing =
      AwaitRange({&first.udp(), &second.udp()}, kPartitions, 0, kBacklog, 60s);
  EXPECT_TRUE(missing.empty()) << Describe(missing);
  // A marker after the backlog: any second delivery of it would have arrived before the marker.
  ASSERT_TRUE(AwaitMarkers(cluster, kTopic, kPartitions, second.udp()));
  const std::map<int, std::vector<int>> after = SeqsByPartition(second.udp().Datagrams());
  for (int p = 0; p < kPartitions; ++p) {
    const std::vector<int>& old_seqs = before.count(p) ? before.at(p) : std::vector<int>{};
    const std::vector<int>& new_seqs = after.count(p) ? after.at(p) : std::vector<int>{};
    ASSERT_FALSE(old_seqs.empty()) << "partition " << p << " saw nothing before the stop";
    // Each instance in offset order without repeats, and the second starts where the first
    // stopped.
    std::vector<int> all = old_seqs;
    all.insert(all.end(), new_seqs.begin(), new_seqs.end());
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i], static_cast<int>(i))
          << "partition " << p << ": message " << all[i] << " at place " << i << " ("
          << old_seqs.size() << " before the stop)";
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kBacklog)) << "partition " << p;
  }
}

// Two members share the topic; one is killed, and the survivor takes every partition. One round
// with short sessions here; kafka_consumer_soak_test runs three with the binary as deployed.
TEST(KafkaConsumer, TheSurvivorOfAKilledMemberConsumesEveryPartition) {
  SurvivorOfAKilledMemberConsumesEveryPartition(Instance::kFastMember, 1, 20s);
}

// The listener goes away while every partition is busy: each partition thread's next write is
// refused, but the process writes one fatal line only, and ends with status 1.
TEST(KafkaConsumer, AListenerGoneWithSeveralPartitionsBusyGivesOneFatalLine) {
  constexpr int kPartitions = 4;
  constexpr int kPerPartition = 50;
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, kPartitions}}});
  Service service(cluster.bootstrap(), kTopic, UniqueGroup("gone"));
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&service.udp()}, false),
            std::vector<int>(kPartitions, 0));
  // Stopped while every partition gets its messages, so that all of them are busy at once
  // when it goes on.
  service.process().Signal(SIGSTOP);
  service.CloseListener();
  // Several SERVER spans per message: a message's second write meets the refusal of its first.
  for (int p = 0; p < kPartitions; ++p) {
    std::vector<std::string> values;
    for (int seq = 0; seq < kPerPartition; ++seq) {
      values.push_back(SpanMessage({{"a", Tag(p, seq), 1},
                                    {"b", Tag(p, seq), 2},
                                    {"c", Tag(p, seq), 3},
                                    {"d", Tag(p, seq), 4}}));
    }
    cluster.Produce(kTopic, p, values);
  }
  service.process().Signal(SIGCONT);
  EXPECT_EQ(service.process().Wait(30s), 1);
  const std::string err = service.process().Stderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("write udp "), std::string::npos) << err;
}

TEST(KafkaConsumer, OtherPartitionsFlowWhileOneLeaderIsDown) {
  constexpr int kPartitions = 4;
  MockCluster cluster({.brokers = 3, .topics = {{kTopic, kPartitions}}});
  const std::string group = UniqueGroup("leader");
  // Coordinator and partitions 1..3 on broker 1; partition 0 alone on broker 2.
  ASSERT_EQ(cluster.Command("coordinator " + group + " 1"), "ok");
  for (int p = 0; p < kPartitions; ++p) {
    ASSERT_EQ(cluster.Command("leader " + std::string(kTopic) + " " + std::to_string(p) + " " +
                              (p == 0 ? "2" : "1")),
              "ok");
  }
  Service service(cluster.bootstrap(), kTopic, group);
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&service.udp()}, false),
            std::vector<int>(kPartitions, 0));
  ASSERT_EQ(cluster.Command("broker_down 2"), "ok");
  for (int p = 1; p < kPartitions; ++p) {
    cluster.Produce(kTopic, p, {OneSpan(p, 0), OneSpan(p, 1), OneSpan(p, 2)});
  }
  auto seqs = SeqsByPartition(AwaitData(service.udp(), 3 * (kPartitions - 1)));
  for (int p = 1; p < kPartitions; ++p) EXPECT_EQ(seqs[p], (std::vector<int>{0, 1, 2})) << p;
  EXPECT_EQ(service.process().Stdout(), "");
}

}  // namespace
