// The longer runs of the consumer end to end, with the mirabelt binary as deployed (production
// group session and heartbeats) against the Kafka mock cluster. Labelled "soak": scripts/test
// runs them once, in the Release stage.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instance.hpp"
#include "mock_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using kafka_test::Instance;
using kafka_test::Service;

// Three rounds of a member killed and its partitions taken over: after the 10 s session time-out
// and a rebalance, with a generous margin for a loaded machine, still far below the 100 s fetch
// back-off.
TEST(KafkaConsumerSoak, TheSurvivorOfAKilledMemberConsumesEveryPartition) {
  kafka_test::SurvivorOfAKilledMemberConsumesEveryPartition(kafka_test::Instance::kMirabelt, 3,
                                                            40s);
}

// Every point the receivers hold, and how many of them a member had already received itself.
struct Tally {
  long points = 0;
  long by_one_member = 0;
};
Tally CountPoints(const std::vector<testing_support::UdpReceiver*>& receivers) {
  Tally tally;
  for (auto* receiver : receivers) {
    std::map<std::pair<int, int>, int> mine;
    for (const auto& d : receiver->Datagrams()) {
      if (auto tag = kafka_test::ParseTag(kafka_test::SysName(d))) {
        ++tally.points;
        if (++mine[*tag] > 1) ++tally.by_one_member;
      }
    }
  }
  return tally;
}

}  // namespace

// Two members consume a steady stream (800 messages a second over 4 partitions); three times the
// older of them is killed and a new one started 5 s later, as systemd would. The survivor then
// gets the first half of the partitions (the range assignor orders the mock's member ids, and the
// newer one sorts last), so its own partitions move when it held the second half: the case in
// which most is processed again. Nothing may be lost. The duplicates are printed, as the figure
// the README gives: all of them, and those that one member processed twice (a member keeping a
// partition across a rebalance processes none of it again). MIRABELT_SOAK_SECONDS sets how long
// the stream runs (90 s by default); MIRABELT_SOAK_DETAIL also prints the kills and every run of
// messages that two instances processed.
TEST(KafkaConsumerSoak, DuplicatesAcrossKilledMembers) {
  constexpr int kPartitions = 4;
  constexpr int kPerTickPerPartition = 10;  // every 50 ms: 800 messages a second
  constexpr auto kTick = 50ms;
  constexpr char kTopic[] = "traces";
  const char* seconds_env = std::getenv("MIRABELT_SOAK_SECONDS");
  const auto run_for = std::chrono::seconds(seconds_env ? std::atoi(seconds_env) : 90);
  const auto kill_every = run_for / 4;
  constexpr auto kRestartAfter = 5s;

  kafka_test::MockCluster cluster({.brokers = 3, .topics = {{kTopic, kPartitions}}});
  const std::string group = kafka_test::UniqueGroup("duplicates");
  std::vector<std::unique_ptr<Service>> instances;  // every one ever started, killed ones too
  instances.push_back(std::make_unique<Service>(cluster.bootstrap(), kTopic, group));
  ASSERT_EQ(kafka_test::AwaitOwners(cluster, kTopic, kPartitions, {&instances[0]->udp()}, false),
            std::vector<int>(kPartitions, 0));
  instances.push_back(std::make_unique<Service>(cluster.bootstrap(), kTopic, group));
  size_t older = 0;  // the live instance started first; the one after it lives too
  std::vector<int> owners = kafka_test::AwaitOwners(
      cluster, kTopic, kPartitions, {&instances[0]->udp(), &instances[1]->udp()}, true);
  ASSERT_EQ(std::count(owners.begin(), owners.end(), -1), 0);

  const auto start = std::chrono::steady_clock::now();
  auto next_kill = start + kill_every;
  constexpr auto kNoRestart = std::chrono::steady_clock::time_point::max();
  auto restart_at = kNoRestart;
  int seq = 0;
  int kills = 0;
  std::vector<std::string> events;  // what happened when, by sequence number
  for (auto tick = start; tick < start + run_for; tick += kTick) {
    std::this_thread::sleep_until(tick);
    for (int p = 0; p < kPartitions; ++p) {
      std::vector<std::string> values;
      for (int i = 0; i < kPerTickPerPartition; ++i) {
        values.push_back(kafka_test::OneSpan(p, seq + i));
      }
      cluster.Produce(kTopic, p, values);
    }
    seq += kPerTickPerPartition;
    const auto now = std::chrono::steady_clock::now();
    if (kills < 3 && restart_at == kNoRestart && now >= next_kill) {
      events.push_back("kill " + std::to_string(older) + " at " + std::to_string(seq));
      instances[older]->process().Kill();
      ++older;
      ++kills;
      restart_at = now + kRestartAfter;
      next_kill += kill_every;
    }
    if (now >= restart_at) {
      events.push_back("start " + std::to_string(instances.size()) + " at " + std::to_string(seq));
      instances.push_back(std::make_unique<Service>(cluster.bootstrap(), kTopic, group));
      restart_at = kNoRestart;
    }
  }
  std::vector<testing_support::UdpReceiver*> receivers;
  for (auto& instance : instances) receivers.push_back(&instance->udp());
  auto missing = kafka_test::AwaitRange(receivers, kPartitions, 0, seq, 60s);
  EXPECT_TRUE(missing.empty()) << kafka_test::Describe(missing);

  const auto [points, by_one_member] = CountPoints(receivers);
  const long messages = static_cast<long>(kPartitions) * seq;
  std::printf(
      "soak: %d kills, %ld messages, %ld points, %ld duplicates (%.2f%%), %ld of them "
      "processed twice by one member\n",
      kills, messages, points, points - messages,
      100.0 * static_cast<double>(points - messages) / static_cast<double>(messages),
      by_one_member);
  ::testing::Test::RecordProperty("duplicates", std::to_string(points - messages));
  if (std::getenv("MIRABELT_SOAK_DETAIL") != nullptr) {
    // Each run of sequence numbers of one partition processed by the same instances.
    for (const std::string& e : events) std::printf("soak: %s\n", e.c_str());
    std::map<std::pair<int, int>, std::string> who;
    for (size_t r = 0; r < receivers.size(); ++r) {
      for (const auto& d : receivers[r]->Datagrams()) {
        if (auto tag = kafka_test::ParseTag(kafka_test::SysName(d))) who[*tag] += std::to_string(r);
      }
    }
    for (int p = 0; p < kPartitions; ++p) {
      std::string last = who[{p, 0}];
      int from = 0;
      for (int q = 1; q <= seq; ++q) {
        const std::string now_who = q < seq ? who[{p, q}] : std::string("end");
        if (now_who == last) continue;
        std::printf("soak: p%d [%d, %d) by %s\n", p, from, q, last.c_str());
        last = now_who;
        from = q;
      }
    }
  }
}

// A rolling restart of two members consuming a steady stream (800 messages a second over 4
// partitions): six times the older member is stopped gracefully (SIGTERM) and a new one started
// as soon as it has exited, as a deployment would do, 12 s apart. Nothing may be lost; the
// duplicates are printed, as the figure the README gives.
TEST(KafkaConsumerSoak, DuplicatesAcrossARollingRestart) {
  constexpr int kPartitions = 4;
  constexpr int kPerTickPerPartition = 10;  // every 50 ms: 800 messages a second
  constexpr auto kTick = 50ms;
  constexpr int kStops = 6;
  constexpr auto kStopEvery = 12s;
  constexpr char kTopic[] = "traces";

  kafka_test::MockCluster cluster({.brokers = 3, .topics = {{kTopic, kPartitions}}});
  const std::string group = kafka_test::UniqueGroup("rolling");
  std::vector<std::unique_ptr<Service>> instances;  // every one ever started
  instances.push_back(std::make_unique<Service>(cluster.bootstrap(), kTopic, group));
  ASSERT_EQ(kafka_test::AwaitOwners(cluster, kTopic, kPartitions, {&instances[0]->udp()}, false),
            std::vector<int>(kPartitions, 0));
  instances.push_back(std::make_unique<Service>(cluster.bootstrap(), kTopic, group));
  std::vector<int> owners = kafka_test::AwaitOwners(
      cluster, kTopic, kPartitions, {&instances[0]->udp(), &instances[1]->udp()}, true);
  ASSERT_EQ(std::count(owners.begin(), owners.end(), -1), 0);

  size_t older = 0;
  bool stopping = false;
  int stops = 0;
  int seq = 0;
  auto next_stop = std::chrono::steady_clock::now() + kStopEvery;
  for (auto tick = std::chrono::steady_clock::now(); stops < kStops || stopping; tick += kTick) {
    std::this_thread::sleep_until(tick);
    for (int p = 0; p < kPartitions; ++p) {
      std::vector<std::string> values;
      for (int i = 0; i < kPerTickPerPartition; ++i) {
        values.push_back(kafka_test::OneSpan(p, seq + i));
      }
      cluster.Produce(kTopic, p, values);
    }
    seq += kPerTickPerPartition;
    const auto now = std::chrono::steady_clock::now();
    if (!stopping && now >= next_stop) {
      instances[older]->process().Signal(SIGTERM);
      stopping = true;
    } else if (stopping && !instances[older]->process().Running()) {
      EXPECT_EQ(instances[older]->process().Wait(1s), 0) << instances[older]->process().Stderr();
      ++older;
      ++stops;
      stopping = false;
      instances.push_back(std::make_unique<Service>(cluster.bootstrap(), kTopic, group));
      next_stop = now + kStopEvery;
    }
  }
  // The last member started has joined and taken its share before the stream's end is awaited.
  std::vector<testing_support::UdpReceiver*> receivers;
  for (auto& instance : instances) receivers.push_back(&instance->udp());
  auto missing = kafka_test::AwaitRange(receivers, kPartitions, 0, seq, 60s);
  EXPECT_TRUE(missing.empty()) << kafka_test::Describe(missing);
  const auto [points, by_one_member] = CountPoints(receivers);
  const long messages = static_cast<long>(kPartitions) * seq;
  std::printf(
      "soak: rolling restart, %d graceful stops, %ld messages, %ld points, %ld duplicates "
      "(%.2f%%), %ld of them processed twice by one member\n",
      stops, messages, points, points - messages,
      100.0 * static_cast<double>(points - messages) / static_cast<double>(messages),
      by_one_member);
  ::testing::Test::RecordProperty("duplicates", std::to_string(points - messages));
}
