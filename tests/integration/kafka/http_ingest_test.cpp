// The HTTP path of the consumer in process, against the Kafka mock cluster and a scripted store:
// messages are marked (and so committed) only after the store has taken the batch holding their
// points; a stop writes the last batch before the final commit; a stop while the store refuses
// to answer ends the retries and leaves the messages unmarked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "influxd.hpp"
#include "mock_cluster.hpp"
#include "platform/base/mutex.hpp"
#include "platform/base/split_list.hpp"
#include "platform/fault/fault.hpp"
#include "platform/kafka/control.hpp"
#include "service/ingestion.hpp"
#include "service/kafka_consumer.hpp"
#include "service/store_http.hpp"
#include "support.hpp"

namespace {

namespace kafka = platform::kafka;
using kafka_test::MockCluster;
using namespace std::chrono_literals;
using testing_support::Eventually;

constexpr char kTopic[] = "traces";

std::string OneSpan(const std::string& name) {
  return R"([{"kind":"SERVER","name":")" + name +
         R"(","timestamp":1556604172355737,"duration":5,"localEndpoint":{"serviceName":"svc"}}])";
}

// A store shared by the partitions' writers: takes every write while `up`, else answers 503;
// keeps the bodies it took.
class FakeStore {
 public:
  class Writer : public service::StoreWriter {
   public:
    explicit Writer(FakeStore& store) : store_(store) {}
    service::StoreOutcome Write(std::string_view lines) override {
      store_.tries.fetch_add(1);
      if (!store_.up.load())
        return {service::StoreOutcome::Kind::kRetry, 503, "HTTP 503: down", {}};
      platform::base::MutexLock lock(store_.mu_);
      store_.bodies_.emplace_back(lines);
      return {};
    }

   private:
    FakeStore& store_;
  };

  std::string Taken() const {
    platform::base::MutexLock lock(mu_);
    std::string all;
    for (const std::string& body : bodies_) all += body;
    return all;
  }
  size_t Count(const std::string& name) const {
    const std::string all = Taken();
    size_t n = 0;
    for (size_t at = all.find("path=" + name + ","); at != std::string::npos;
         at = all.find("path=" + name + ",", at + 1)) {
      ++n;
    }
    return n;
  }

  std::atomic<bool> up{true};
  std::atomic<int> tries{0};

 private:
  mutable platform::base::Mutex mu_;
  std::vector<std::string> bodies_ GUARDED_BY(mu_);
};

// The scripted store with short waits between retries.
std::unique_ptr<service::HttpStore> Scripted(FakeStore& store, service::BatchOptions batch,
                                             std::chrono::seconds stop_timeout) {
  auto http = std::make_unique<service::HttpStore>();
  http->new_writer = [&store] { return std::make_unique<FakeStore::Writer>(store); };
  http->batch = batch;
  http->batch.first_backoff = 20ms;
  http->batch.longest_backoff = 40ms;
  http->stop_timeout = stop_timeout;
  return http;
}

// The consumer task's loop, with the service's handler writing over HTTP to a store.
class HttpConsumer {
 public:
  HttpConsumer(const MockCluster& cluster, const std::string& group, FakeStore& store,
               service::BatchOptions batch, std::chrono::seconds stop_timeout = 5s)
      : HttpConsumer(cluster, group, Scripted(store, batch, stop_timeout)) {}

  HttpConsumer(const MockCluster& cluster, const std::string& group,
               std::unique_ptr<service::HttpStore> store)
      : ingestion_(settings_) {
    settings_.brokers = platform::base::SplitList(cluster.bootstrap());
    settings_.kafka_group = group;
    settings_.kafka_topic = kTopic;
    settings_.other_as = conf::OtherAs::kField;
    ingestion_.store = std::move(store);
    service::ConsumerConfig config = service::ConsumerConfigFor(settings_);
    config.client.metadata_timeout = 300ms;
    config.client.properties.push_back({"session.timeout.ms", "3500"});
    config.client.properties.push_back({"heartbeat.interval.ms", "400"});
    ::testing::internal::CaptureStdout();
    thread_ = platform::fault::StartThread("test consumer", [this, config] {
      service::RunConsumer(config, control_, [this] {
        return std::make_unique<service::exampleConsumerGroupHandler>(settings_, ingestion_);
      });
    });
  }
  ~HttpConsumer() {
    Stop();
    (void)::testing::internal::GetCapturedStdout();
  }
  void Stop() {
    control_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  service::IngestCells& cells() { return ingestion_.metrics.ForPartition(0); }

 private:
  conf::Settings settings_;
  service::Ingestion ingestion_;
  kafka::Control control_;
  std::thread thread_;
};

// Produces probes until the store has taken one: the partition is claimed and consumed.
bool AwaitConsuming(MockCluster& cluster, FakeStore& store) {
  return Eventually(
      [&] {
        if (store.Count("probe") > 0) return true;
        cluster.Produce(kTopic, 0, {OneSpan("probe")});
        return false;
      },
      20s);
}

TEST(HttpIngest, MessagesAreCommittedOnlyOnceTheStoreTookTheirBatch) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  FakeStore store;
  const std::string group = "http-ack";
  HttpConsumer consumer(cluster, group, store, {.max_points = 4, .flush = 50ms});
  ASSERT_TRUE(AwaitConsuming(cluster, store));
  ASSERT_TRUE(Eventually(
      [&] { return cluster.Committed(group, kTopic, 0) == cluster.EndOffset(kTopic, 0); }));
  const int64_t before = cluster.EndOffset(kTopic, 0);
  store.up = false;
  std::vector<std::string> values;
  for (int i = 0; i < 10; ++i) values.push_back(OneSpan("m" + std::to_string(i)));
  cluster.Produce(kTopic, 0, values);
  // The store has been asked again and again, for longer than a commit interval (1 s; the
  // retries are 40 ms apart), and nothing of the ten is committed.
  const int tries = store.tries.load();
  ASSERT_TRUE(Eventually([&] { return store.tries.load() >= tries + 40; }));
  EXPECT_EQ(cluster.Committed(group, kTopic, 0), before);
  store.up = true;
  ASSERT_TRUE(Eventually([&] { return cluster.Committed(group, kTopic, 0) == before + 10; }));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(store.Count("m" + std::to_string(i)), 1u) << i;
}

TEST(HttpIngest, AStopWritesTheLastBatchBeforeTheFinalCommit) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  FakeStore store;
  const std::string group = "http-stop";
  auto consumer =
      std::make_unique<HttpConsumer>(cluster, group, store, service::BatchOptions{.max_points = 1});
  ASSERT_TRUE(AwaitConsuming(cluster, store));
  consumer.reset();
  // A batch that would wait a minute for more points.
  consumer = std::make_unique<HttpConsumer>(
      cluster, group, store, service::BatchOptions{.max_points = 1000, .flush = 60s});
  const int64_t before = cluster.EndOffset(kTopic, 0);
  // The message that does not decode, and has no point, is the marker: once it is counted, the
  // three before it are in the batch.
  cluster.Produce(kTopic, 0, {OneSpan("last0"), OneSpan("last1"), OneSpan("last2"), "not json"});
  ASSERT_TRUE(Eventually([&] { return consumer->cells().decode_errors.Value() == 1; }, 20s));
  EXPECT_EQ(store.Count("last0"), 0u);
  consumer->Stop();
  EXPECT_EQ(store.Count("last0") + store.Count("last1") + store.Count("last2"), 3u);
  EXPECT_EQ(cluster.Committed(group, kTopic, 0), before + 4);
}

TEST(HttpIngest, AStopWhileTheStoreIsDownEndsTheRetriesAndLeavesTheMessagesUnmarked) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  FakeStore store;
  const std::string group = "http-down";
  // A last write that waited out its stop time-out would hold the stop up for a minute.
  HttpConsumer consumer(cluster, group, store, {.max_points = 1}, 60s);
  ASSERT_TRUE(AwaitConsuming(cluster, store));
  ASSERT_TRUE(Eventually(
      [&] { return cluster.Committed(group, kTopic, 0) == cluster.EndOffset(kTopic, 0); }));
  const int64_t before = cluster.EndOffset(kTopic, 0);
  store.up = false;
  cluster.Produce(kTopic, 0, {OneSpan("lost")});
  const int tries = store.tries.load();
  ASSERT_TRUE(Eventually([&] { return store.tries.load() >= tries + 3; }));
  const auto start = std::chrono::steady_clock::now();
  consumer.Stop();
  // The retries ended with the session, and no last write waited for the store.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(cluster.Committed(group, kTopic, 0), before);
  EXPECT_EQ(store.Count("lost"), 0u);
}

// A backlog over four partitions, written by the service's own HTTP writer into a real influxd:
// every point stored once, every message committed.
TEST(HttpIngest, EveryPointOfABacklogIsStoredInARealInfluxd) {
  constexpr int kPartitions = 4;
  constexpr int kPerPartition = 500;
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, kPartitions}}});
  const std::string group = "http-influxd";
  for (int p = 0; p < kPartitions; ++p) {
    std::vector<std::string> values;
    for (int i = 0; i < kPerPartition; ++i) {
      values.push_back(OneSpan("p" + std::to_string(p) + "-" + std::to_string(i)));
    }
    cluster.Produce(kTopic, p, values);
    cluster.Commit(group, kTopic, p, 0);
  }
  testing_support::Influxd influxd;
  ASSERT_TRUE(influxd.Execute("CREATE DATABASE traces"));
  conf::Settings settings;
  settings.influx_url =
      "http://127.0.0.1:" + std::to_string(influxd.http_port()) + "/write?db=traces";
  settings.influx_batch_points = 300;
  settings.influx_flush = 100ms;
  auto store = service::MakeHttpStore(settings);
  ASSERT_TRUE(store.ok()) << store.error().text;
  HttpConsumer consumer(cluster, group, std::move(*store));
  const std::string want = std::to_string(kPartitions * kPerPartition);
  std::optional<std::string> count;
  EXPECT_TRUE(Eventually(
      [&] {
        count = influxd.Query("SELECT count(value) FROM api_info", "traces");
        return count && count->find("," + want + "]]") != std::string::npos;
      },
      30s))
      << count.value_or("(no answer)");
  for (int p = 0; p < kPartitions; ++p) {
    EXPECT_TRUE(Eventually([&] { return cluster.Committed(group, kTopic, p) == kPerPartition; }))
        << p;
  }
  // One series per path: the message text is a field.
  const std::optional<std::string> series = influxd.Query("SHOW SERIES", "traces");
  ASSERT_TRUE(series);
  EXPECT_NE(series->find("api_info,path=p3-499,sysName=svc"), std::string::npos);
}

}  // namespace
