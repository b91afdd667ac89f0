// A claim's committed metadata against the mock cluster: Claim::Record commits it, the automatic
// commits of later marks keep it, and the partition's next owner reads it.

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "group_member.hpp"
#include "mock_cluster.hpp"
#include "platform/base/mutex.hpp"
#include "platform/fault/fault.hpp"
#include "platform/kafka/consumer_group.hpp"
#include "platform/kafka/control.hpp"
#include "support.hpp"

namespace kafka_test {
namespace {

using namespace std::chrono_literals;
namespace kafka = platform::kafka;

constexpr char kTopic[] = "recorded";

// The metadata the group holds for partition 0, asked by a client outside the group.
std::string CommittedMetadata(const MockCluster& cluster, const std::string& group) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", cluster.bootstrap().c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  std::unique_ptr<rd_kafka_t, void (*)(rd_kafka_t*)> rk(
      rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err), rd_kafka_destroy);
  std::unique_ptr<rd_kafka_topic_partition_list_t, void (*)(rd_kafka_topic_partition_list_t*)> list(
      rd_kafka_topic_partition_list_new(1), rd_kafka_topic_partition_list_destroy);
  rd_kafka_topic_partition_list_add(list.get(), kTopic, 0);
  if (rd_kafka_committed(rk.get(), list.get(), 5000) != RD_KAFKA_RESP_ERR_NO_ERROR) return "?";
  const rd_kafka_topic_partition_t& p = list->elems[0];
  if (p.metadata == nullptr) return "";
  return std::string(static_cast<const char*>(p.metadata), p.metadata_size);
}

// Records `metadata` (when not empty) as partition 0 is claimed, marks every message with no
// metadata, and notes what the claim found committed.
class RecordingHandler final : public kafka::GroupHandler {
 public:
  explicit RecordingHandler(std::string metadata) : metadata_(std::move(metadata)) {}
  kafka::MaybeError Setup(kafka::Session&) override { return std::nullopt; }
  kafka::MaybeError Cleanup(kafka::Session&) override { return std::nullopt; }
  kafka::MaybeError ConsumeClaim(kafka::Session& sess, kafka::Claim& claim) override {
    {
      platform::base::MutexLock lock(mu_);
      found_ = claim.committed_metadata();
      claimed_ = true;
    }
    if (!metadata_.empty()) {
      kafka::MaybeError error = claim.Record(metadata_);
      platform::base::MutexLock lock(mu_);
      record_error_ = !error.ok() ? error->text : "";
      recorded_ = true;
    }
    while (std::optional<kafka::Message> message = claim.Next()) {
      (void)sess.MarkMessage(*message, "");
      marked_.fetch_add(1);
    }
    return std::nullopt;
  }
  int marked() const { return marked_.load(); }
  bool claimed() const {
    platform::base::MutexLock lock(mu_);
    return claimed_;
  }
  bool recorded() const {
    platform::base::MutexLock lock(mu_);
    return recorded_;
  }
  std::string found() const {
    platform::base::MutexLock lock(mu_);
    return found_;
  }
  std::string record_error() const {
    platform::base::MutexLock lock(mu_);
    return record_error_;
  }

 private:
  const std::string metadata_;
  std::atomic<int> marked_{0};
  mutable platform::base::Mutex mu_;
  bool claimed_ GUARDED_BY(mu_) = false;
  bool recorded_ GUARDED_BY(mu_) = false;
  std::string found_ GUARDED_BY(mu_);
  std::string record_error_ GUARDED_BY(mu_);
};

// One member on its own thread, consuming with `handler` until stopped.
class Member {
 public:
  Member(const MockCluster& cluster, const std::string& group, kafka::GroupHandler& handler) {
    kafka::ClientOptions options = TestOptions(cluster, group);
    options.control = &control_;
    thread_ = platform::fault::StartThread("member", [this, options, &handler] {
      auto client = kafka::Client::Connect(options);
      if (!client) return;
      auto consumer = kafka::ConsumerGroup::Create(*client, {kTopic});
      if (!consumer) return;
      while (!control_.stop_requested()) (void)consumer->Consume({kTopic}, handler);
      (void)consumer->Close();
    });
  }
  ~Member() { Stop(); }
  void Stop() {
    control_.Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  kafka::Control control_;
  std::thread thread_;
};

TEST(ClaimRecordTest, TheRecordOutlivesLaterMarksAndReachesTheNextOwner) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  const std::string group = Group("record");
  RecordingHandler first("midnight:20190102");
  {
    Member member(cluster, group, first);
    ASSERT_TRUE(testing_support::Eventually([&] { return first.recorded(); }, 30s));
    EXPECT_EQ(first.found(), "");
    EXPECT_EQ(first.record_error(), "");
    EXPECT_EQ(CommittedMetadata(cluster, group), "midnight:20190102");

    // Marks after the record: the automatic commit sends them without metadata, and the claim
    // commits the same offset again with it.
    cluster.Produce(kTopic, 0, Values("m", 0, 5));
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return cluster.Committed(group, kTopic, 0) == cluster.EndOffset(kTopic, 0); }, 20s));
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return CommittedMetadata(cluster, group) == "midnight:20190102"; }, 10s));
    cluster.Produce(kTopic, 0, Values("n", 0, 3));
    ASSERT_TRUE(testing_support::Eventually([&] { return first.marked() == 8; }, 20s));
    member.Stop();  // the session's end commits the marks, and the record last
  }
  EXPECT_EQ(cluster.Committed(group, kTopic, 0), cluster.EndOffset(kTopic, 0));
  EXPECT_EQ(CommittedMetadata(cluster, group), "midnight:20190102");

  RecordingHandler next("");
  Member member(cluster, group, next);
  ASSERT_TRUE(testing_support::Eventually([&] { return next.claimed(); }, 30s));
  EXPECT_EQ(next.found(), "midnight:20190102");
}

}  // namespace
}  // namespace kafka_test
