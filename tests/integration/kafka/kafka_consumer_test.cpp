// The consumer loop end to end: the real mirabelt binary (and, where a test waits for group
// sessions to end, the consumer task alone with a shorter session) against librdkafka's mock
// cluster (tests/peers/kafka_mock) and a loopback UDP receiver standing in for InfluxDB. See
// instance.hpp for how messages and datagrams name each other.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A loopback TCP port that refuses connections: bound, never listening, for as long as the
// object lives.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("bind failed");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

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
  auto deadline = std::chrono::steady_clock::now() + 40s;
  for (;;) {
    after = SeqsByPartition(second.udp().Datagrams());
    bool done = true;
    for (int p = 0; p < kPartitions; ++p) {
      done = done && !after[p].empty() && after[p].back() == kBeforeKill + kAfterKill - 1;
    }
    if (done || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  for (int p = 0; p < kPartitions; ++p) {
    ExpectCoveredInOrder(p, before[p], after[p], kBeforeKill + kAfterKill);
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

TEST(KafkaConsumer, MarksMessagesThatDoNotDecode) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  const std::string group = UniqueGroup("bad");
  Service service(cluster.bootstrap(), kTopic, group);
  ASSERT_EQ(AwaitOwners(cluster, kTopic, 1, {&service.udp()}, false), std::vector<int>{0});

  const std::string wrong_type = R"({"kind":"SERVER","name":"op"})";  // not a list
  cluster.ProduceNull(kTopic, 0);
  cluster.Produce(kTopic, 0, {wrong_type, OneSpan(0, 1)});

  std::string expected_stdout;
  for (std::string_view value : {std::string_view{}, std::string_view{wrong_type}}) {
    service::SpanList list(3);
    auto error = service::DecodeSpans(value, list);
    ASSERT_TRUE(error.has_value());
    expected_stdout += error->text + "\n";
  }
  EXPECT_EQ(SeqsByPartition(AwaitData(service.udp(), 1)),
            (std::map<int, std::vector<int>>{{0, {1}}}));
  EXPECT_EQ(service.process().Stdout(), expected_stdout);
  // All three are marked and committed: the group's offset moves past them.
  const int64_t end = cluster.EndOffset(kTopic, 0);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cluster.Committed(group, kTopic, 0) < end && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(cluster.Committed(group, kTopic, 0), end);
}

// The group's committed offset has been removed by retention while nobody consumed: the
// partition goes on at the earliest offset the broker holds, at once (a failed fetch would
// stall it for the 100 s back-off), and says so in one line; what it holds is all processed.
TEST(KafkaConsumer, ACommittedOffsetTheBrokerNoLongerHoldsResumesAtTheEarliestRetained) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  const std::string group = UniqueGroup("trimmed");
  cluster.Produce(kTopic, 0, {OneSpan(0, 0), OneSpan(0, 1)});
  cluster.Commit(group, kTopic, 0, 1);
  cluster.TrimBelow(kTopic, 0, 1);  // with messages that are no span list
  const int64_t low = cluster.StartOffset(kTopic, 0);
  const int64_t trimming_left = cluster.EndOffset(kTopic, 0) - low;
  cluster.Produce(kTopic, 0, {OneSpan(0, 2), OneSpan(0, 3)});

  Service service(cluster.bootstrap(), kTopic, group);
  EXPECT_EQ(SeqsByPartition(AwaitData(service.udp(), 2)),
            (std::map<int, std::vector<int>>{{0, {2, 3}}}));
  service::SpanList list(3);
  auto not_spans = service::DecodeSpans(std::string(512 * 1024, 'x'), list);
  ASSERT_TRUE(not_spans.has_value());
  std::string expected =
      "kafka 分区0的偏移量1超出保留范围, 从最早保留的偏移量" + std::to_string(low) + "继续消费\n";
  for (int64_t i = 0; i < trimming_left; ++i) expected += not_spans->text + "\n";
  EXPECT_EQ(service.process().Stdout(), expected);
}

struct UnreachableCase {
  const char* name;
  bool closed_port;  // else: an empty broker list
};

class KafkaConsumerUnreachable : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(KafkaConsumerUnreachable, PrintsOnceWithoutLineEndAndKeepsServing) {
  RefusingPort refusing;
  const std::string brokers = GetParam().closed_port ? refusing.address() : "";
  Service service(brokers, kTopic, UniqueGroup("none"));
  const std::string expected = "kafka 消费者获取失败";
  ASSERT_TRUE(service.process().WaitForStdout(expected, 60s))
      << "stdout: " << service.process().Stdout() << "\nstderr: " << service.process().Stderr();
  EXPECT_EQ(HttpGetRoot(service.http_port()).substr(9, 3), "404");
  EXPECT_EQ(service.process().Stdout(), expected);
  EXPECT_TRUE(service.process().Running());
}

INSTANTIATE_TEST_SUITE_P(Cases, KafkaConsumerUnreachable,
                         ::testing::Values(UnreachableCase{"ClosedPort", true},
                                           UnreachableCase{"EmptyList", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KafkaConsumer, PrintsConsumeErrorsForAMissingTopicAndConsumesItOnceItExists) {
  MockCluster cluster({.brokers = 1, .topics = {{"other", 1}}});
  // The mock would create the topic on first mention; make it answer as a broker that does not.
  ASSERT_EQ(cluster.Command("topic_error no-such-topic 3"), "ok");
  Service service(cluster.bootstrap(), "no-such-topic", UniqueGroup("missing"));
  // Every consume call fails anew, each after the client's metadata retries.
  auto lines = [&] {
    const std::string out = service.process().Stdout();
    return std::count(out.begin(), out.end(), '\n');
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (lines() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string out = service.process().Stdout();
  ASSERT_GE(lines(), 3) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(out.find("no-such-topic: "), std::string::npos) << out;
  // Paced by the client's own back-offs, not a spinning loop.
  EXPECT_LT(lines(), 50) << out;
  EXPECT_EQ(HttpGetRoot(service.http_port()).substr(9, 3), "404");
  EXPECT_TRUE(service.process().Running());

  // Once the topic exists, the next consume call joins and consumes it.
  ASSERT_EQ(cluster.Command("topic_error no-such-topic 0"), "ok");
  EXPECT_EQ(AwaitOwners(cluster, "no-such-topic", 1, {&service.udp()}, false), std::vector<int>{0});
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
