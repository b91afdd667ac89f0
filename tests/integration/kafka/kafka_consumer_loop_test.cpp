// The consumer task's loop (service::RunConsumer) in process, with the service's own client
// configuration and shorter waits, against the Kafka mock cluster: seed brokers that answer
// only later, stops at each stage, and what readiness and metrics say meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mock_cluster.hpp"
#include "platform/base/mutex.hpp"
#include "platform/base/split_list.hpp"
#include "platform/fault/fault.hpp"
#include "platform/kafka/consumer_group.hpp"
#include "platform/kafka/control.hpp"
#include "platform/metrics/metrics.hpp"
#include "service/consumer_status.hpp"
#include "service/kafka_consumer.hpp"
#include "support.hpp"

namespace {

namespace kafka = platform::kafka;
using kafka_test::MockCluster;
using namespace std::chrono_literals;
using testing_support::Eventually;

constexpr char kTopic[] = "traces";
// Compared with the whole captured output, so printing it twice, or with a line break, fails the
// test.
const std::string kUnreachable = "kafka 消费者获取失败";

// The values handed to the handlers of one consumer, in order.
class Recorder {
 public:
  // The factory can make several handlers, and all of them append to the one Recorder they refer
  // to, which must outlive them.
  class Handler final : public kafka::GroupHandler {
   public:
    explicit Handler(Recorder& recorder) : recorder_(recorder) {}
    kafka::MaybeError Setup(kafka::Session&) override { return std::nullopt; }
    kafka::MaybeError Cleanup(kafka::Session&) override { return std::nullopt; }
    kafka::MaybeError ConsumeClaim(kafka::Session& session, kafka::Claim& claim) override {
      // Runs until the claim has no further message, then returns without an error.
      while (auto message = claim.Next()) {
        {
          // Held for the append only, since the test thread reads the values meanwhile; marking
          // the message happens outside the lock.
          platform::base::MutexLock lock(recorder_.mu_);
          recorder_.values_.emplace_back(message->value());
        }
        (void)session.MarkMessage(*message, "");
      }
      return std::nullopt;
    }

   private:
    Recorder& recorder_;
  };

  service::HandlerFactory Factory() {
    return [this] { return std::make_unique<Handler>(*this); };
  }
  std::vector<std::string> Values() const {
    platform::base::MutexLock lock(mu_);
    return values_;
  }

 private:
  mutable platform::base::Mutex mu_;
  std::vector<std::string> values_ GUARDED_BY(mu_);
};

// The service's configuration for `cluster`, with waits short enough for a test.
service::ConsumerConfig FastConfig(const MockCluster& cluster, const std::string& group) {
  // Goes through ConsumerConfigFor, so that the tests run with the settings the service derives
  // for itself; only the waits are changed afterwards.
  conf::Settings settings;
  settings.brokers = platform::base::SplitList(cluster.bootstrap());
  settings.kafka_group = group;
  settings.kafka_topic = kTopic;
  service::ConsumerConfig config = service::ConsumerConfigFor(settings);
  // Short metadata waits make rounds without a broker fail quickly, which the tests need as they
  // wait for several failures.
  config.client.metadata_timeout = 300ms;
  config.client.metadata_backoff = 50ms;
  // The heartbeat interval must stay well below the session time-out: at 400 ms, eight heartbeats
  // fit into 3.5 s.
  config.client.properties.push_back({"session.timeout.ms", "3500"});
  config.client.properties.push_back({"heartbeat.interval.ms", "400"});
  config.client.properties.push_back({"reconnect.backoff.max.ms", "200"});
  config.retry = {100ms, 400ms};
  return config;
}

// RunConsumer on a thread of its own, with standard output captured while it runs.
class Loop {
 public:
  // Capture begins before the thread starts, so its first output is not lost. GoogleTest allows
  // one capture of standard output at a time, so only one Loop may exist at once. The thread
  // refers to control and recorder, which must be declared before the Loop to outlive it.
  Loop(service::ConsumerConfig config, kafka::Control& control, Recorder& recorder) {
    ::testing::internal::CaptureStdout();
    thread_ = platform::fault::StartThread(
        "test consumer", [config = std::move(config), &control, &recorder, this] {
          service::RunConsumer(config, control, recorder.Factory());
          // Set after RunConsumer is back, so a ready future means the loop itself has ended and
          // the join in Returned() is short.
          returned_.set_value();
        });
  }
  ~Loop() {
    if (thread_.joinable()) thread_.join();
    // Ends the capture if Returned() did not, so that later tests can start their own.
    if (!stdout_) (void)::testing::internal::GetCapturedStdout();
  }

  // True once RunConsumer has returned, within `limit`; then what it printed.
  bool Returned(std::chrono::milliseconds limit) {
    // Call this at most once per Loop: a promise hands out its future a single time, and a second
    // get_future throws. On a time-out the thread and the capture are left to the destructor.
    if (returned_.get_future().wait_for(limit) != std::future_status::ready) return false;
    thread_.join();
    stdout_ = ::testing::internal::GetCapturedStdout();
    return true;
  }
  // Valid only after Returned() gave true; before that the optional is empty.
  const std::string& Stdout() const { return *stdout_; }

 private:
  std::promise<void> returned_;
  std::optional<std::string> stdout_;
  std::thread thread_;
};

// Renders the metrics for this control as text, so tests can search for whole lines.
std::string Metrics(const kafka::Control& control) {
  platform::metrics::Exposition out;
  service::CollectConsumerMetrics(control, out);
  return out.text();
}

TEST(ConsumerLoop, ABrokerThatAnswersOnlyLaterIsConsumedAndTheFailureIsPrintedOnce) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  // Taken down before the loop starts, so that its very first attempt already finds no broker.
  ASSERT_EQ(cluster.Command("broker_down 1"), "ok");
  kafka::Control control;
  Recorder recorder;
  Loop loop(FastConfig(cluster, "later"), control, recorder);
  // The first round fails, and two more after it.
  ASSERT_TRUE(Eventually([&] { return control.Stats().connect_failures >= 3; }, 30s));
  EXPECT_EQ(service::ConsumerNotReady(control), "kafka: no broker reachable");

  ASSERT_EQ(cluster.Command("broker_up 1"), "ok");
  // The same loop has to recover by itself; nothing is restarted after the broker comes back.
  ASSERT_TRUE(Eventually([&] { return !service::ConsumerNotReady(control); }, 30s))
      << *service::ConsumerNotReady(control);
  cluster.Produce(kTopic, 0, {"after"});
  ASSERT_TRUE(
      Eventually([&] { return recorder.Values() == std::vector<std::string>{"after"}; }, 20s));
  // Polled because the handler records a value before it marks the message, so the metrics may
  // trail what Values() shows.
  EXPECT_TRUE(Eventually(
      [&] {
        // The line breaks around each searched text pin it to a full line: a count of 10 or 11
        // does not pass for 1.
        const std::string text = Metrics(control);
        return text.find("\nmirabelt_kafka_messages_total{partition=\"0\"} 1\n") !=
                   std::string::npos &&
               text.find("\nmirabelt_kafka_consumer_lag{partition=\"0\"} 0\n") != std::string::npos;
      },
      10s))
      << Metrics(control);
  EXPECT_NE(Metrics(control).find("\nmirabelt_kafka_assigned_partitions 1\n"), std::string::npos);
  // One rebalance in total: the failed connection rounds before the join must not be counted as
  // any.
  EXPECT_NE(Metrics(control).find("\nmirabelt_kafka_rebalances_total 1\n"), std::string::npos);

  control.Stop();
  ASSERT_TRUE(loop.Returned(20s));
  // At least three rounds failed, yet the message may appear only once.
  EXPECT_EQ(loop.Stdout(), kUnreachable);
  EXPECT_EQ(service::ConsumerNotReady(control), "kafka: stopped");
  EXPECT_NE(Metrics(control).find("\nmirabelt_kafka_assigned_partitions 0\n"), std::string::npos);
}

// A partition whose leader moved waits out the 100 s fetch back-off; meanwhile its lag shows
// what has piled up on the new leader, and it counts as backing off, while the other partition
// goes on.
TEST(ConsumerLoop, TheLagShowsTheBacklogOfAPartitionBackingOffAfterItsLeaderMoved) {
  constexpr int kBacklog = 30;
  MockCluster cluster({.brokers = 2, .topics = {{kTopic, 2}}});
  const std::string group = "backoff";
  ASSERT_EQ(cluster.Command("coordinator " + group + " 1"), "ok");
  ASSERT_EQ(cluster.Command(std::string("leader ") + kTopic + " 0 2"), "ok");
  ASSERT_EQ(cluster.Command(std::string("leader ") + kTopic + " 1 1"), "ok");
  kafka::Control control;
  Recorder recorder;
  Loop loop(FastConfig(cluster, group), control, recorder);
  ASSERT_TRUE(Eventually([&] { return control.Stats().assigned_partitions == 2; }, 20s));
  // Both partitions are fetched: a message to each arrives.
  ASSERT_TRUE(Eventually(
      [&] {
        for (int p = 0; p < 2; ++p) cluster.Produce(kTopic, p, {"probe"});
        return Eventually([&] { return recorder.Values().size() >= 2; }, 1s);
      },
      20s));
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string text = Metrics(control);
        return text.find("\nmirabelt_kafka_consumer_lag{partition=\"0\"} 0\n") != std::string::npos;
      },
      10s))
      << Metrics(control);

  // The old leader answers the next fetch with "not leader", which starts the partition's
  // back-off. (With the old leader down instead, librdkafka 2.0.2 backs off that broker, not
  // the partition, and fetches the partition from its new leader at once.)
  ASSERT_EQ(cluster.Command(std::string("leader ") + kTopic + " 0 1"), "ok");
  cluster.Produce(kTopic, 0, std::vector<std::string>(kBacklog, "backlog"));
  const std::string want_lag =
      "\nmirabelt_kafka_consumer_lag{partition=\"0\"} " + std::to_string(kBacklog) + "\n";
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string text = Metrics(control);
        return text.find(want_lag) != std::string::npos &&
               text.find("\nmirabelt_kafka_partitions_backing_off 1\n") != std::string::npos;
      },
      10s))
      << Metrics(control);
  // Partition 1 is still fetched: it is not backing off, and what it gets is consumed.
  cluster.Produce(kTopic, 1, {"after"});
  EXPECT_TRUE(Eventually([&] { return recorder.Values().back() == "after"; }, 10s));
  EXPECT_NE(Metrics(control).find("\nmirabelt_kafka_partitions_backing_off 1\n"), std::string::npos)
      << Metrics(control);
  control.Stop();
  ASSERT_TRUE(loop.Returned(20s));
}

// The points at which the stop arrives, in the order a starting consumer passes through them.
enum class Stage { kBeforeItStarts, kWhileNoBrokerAnswers, kWhileJoining, kWhileConsuming };

// The name serves both as the test's suffix and as part of its group name, so it must be unique
// and made of letters, digits or underscores.
struct StopCase {
  const char* name;
  Stage stage;
  const char* printed;
};

class ConsumerLoopStop : public ::testing::TestWithParam<StopCase> {};

// Brings the loop to the requested stage, stops it there, and expects the same ending each time:
// the loop returns within the limit and readiness says "kafka: stopped".
TEST_P(ConsumerLoopStop, EndsTheLoopAtEachStage) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  const Stage stage = GetParam().stage;
  if (stage == Stage::kWhileNoBrokerAnswers) {
    ASSERT_EQ(cluster.Command("broker_down 1"), "ok");
  }
  kafka::Control control;
  // Stopped before the loop exists, so RunConsumer must notice a stop that was requested earlier.
  if (stage == Stage::kBeforeItStarts) control.Stop();
  Recorder recorder;
  Loop loop(FastConfig(cluster, std::string("stop-") + GetParam().name), control, recorder);
  switch (stage) {
    case Stage::kBeforeItStarts:
      break;
    case Stage::kWhileNoBrokerAnswers:
      // Two failures show that the loop is already retrying, so the stop falls into its repeated
      // attempts.
      ASSERT_TRUE(Eventually([&] { return control.Stats().connect_failures >= 2; }, 30s));
      break;
    case Stage::kWhileJoining:
      // The mock answers a group's first join only after 3 s.
      ASSERT_TRUE(Eventually(
          [&] { return service::ConsumerNotReady(control) == "kafka: joining group"; }, 20s));
      break;
    case Stage::kWhileConsuming:
      ASSERT_TRUE(Eventually([&] { return !service::ConsumerNotReady(control); }, 20s));
      break;
  }
  control.Stop();
  // Right after the stop any reason for not being ready will do; the exact text is checked only
  // once the loop has returned.
  EXPECT_NE(service::ConsumerNotReady(control), std::nullopt);
  EXPECT_TRUE(control.WaitUntilStopped(20s));
  ASSERT_TRUE(loop.Returned(20s));
  EXPECT_EQ(loop.Stdout(), GetParam().printed);
  EXPECT_EQ(service::ConsumerNotReady(control), "kafka: stopped");
}

// Only the case without a broker expects output; a stop at any other stage must leave standard
// output empty.
INSTANTIATE_TEST_SUITE_P(Cases, ConsumerLoopStop,
                         ::testing::Values(StopCase{"BeforeItStarts", Stage::kBeforeItStarts, ""},
                                           StopCase{"WhileNoBrokerAnswers",
                                                    Stage::kWhileNoBrokerAnswers,
                                                    "kafka 消费者获取失败"},
                                           StopCase{"WhileJoining", Stage::kWhileJoining, ""},
                                           StopCase{"WhileConsuming", Stage::kWhileConsuming, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
