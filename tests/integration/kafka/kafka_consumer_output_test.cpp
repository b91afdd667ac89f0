// What the mirabelt binary prints about its consumer, and that it keeps serving meanwhile,
// against librdkafka's mock cluster (tests/peers/kafka_mock) and a loopback UDP receiver
// standing in for InfluxDB: messages that do not decode, a committed offset retention removed,
// no broker, a missing topic. One partition or none: the partitions' threads are exercised by
// kafka_consumer_test, and the consumer loop's own threads by kafka_consumer_loop_test.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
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
  (void)Eventually([&] { return cluster.Committed(group, kTopic, 0) >= end; }, 10s);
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

// The admin listener's port, from its start line on standard error; 0 when it does not say.
int AdminPort(testing_support::Process& service) {
  if (!service.WaitForStderr(" admin listener on ", 20s)) return 0;
  std::smatch m;
  const std::string err = service.Stderr();
  if (!std::regex_search(err, m, std::regex(R"(admin listener on \S+ \(port (\d+)\))"))) return 0;
  return std::stoi(m[1]);
}

// mirabelt_kafka_connect_failures_total from the admin listener; -1 when the scrape fails.
int ConnectFailures(int admin_port) {
  testing_support::Process curl(
      {.argv = {"/usr/bin/curl", "-s", "--max-time", "10",
                "http://127.0.0.1:" + std::to_string(admin_port) + "/metrics"}});
  if (curl.Wait(15s) != 0) return -1;
  std::smatch m;
  const std::string body = curl.Stdout();
  if (!std::regex_search(body, m,
                         std::regex(R"(\nmirabelt_kafka_connect_failures_total (\d+)\n)"))) {
    return -1;
  }
  return std::stoi(m[1]);
}

TEST_P(KafkaConsumerUnreachable, PrintsOnceWithoutLineEndAndKeepsServing) {
  testing_support::RefusingTcpPort refusing;
  const std::string brokers = GetParam().closed_port ? refusing.address() : "";
  Service service(brokers, kTopic, UniqueGroup("none"), Instance::kMirabelt,
                  {{"MIRABELT_ADMIN_ADDR", "127.0.0.1:0"}});
  const std::string expected = "kafka 消费者获取失败";
  ASSERT_TRUE(service.process().WaitForStdout(expected, 60s))
      << "stdout: " << service.process().Stdout() << "\nstderr: " << service.process().Stderr();
  if (GetParam().closed_port) {
    // The line comes after the first round of tries; a second round has failed as well before
    // the count reaches 2, and printed nothing more.
    const int admin = AdminPort(service.process());
    ASSERT_NE(admin, 0) << service.process().Stderr();
    EXPECT_TRUE(Eventually([&] { return ConnectFailures(admin) >= 2; }, 60s));
  }
  // Without a broker to try, the client is never made and nothing is tried again: that one line
  // is all there can be.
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
  (void)Eventually([&] { return lines() >= 3; }, 30s);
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

}  // namespace
