// Faults inside the group client's rebalance path: a partition thread that cannot be started
// is raised by Consume on the caller's thread with its cause, after the threads already
// started have been stopped; nothing unwinds through librdkafka.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "mock_cluster.hpp"
#include "platform/base/split_list.hpp"
#include "platform/fault/fault.hpp"
#include "platform/kafka/consumer_group.hpp"

namespace {

namespace kafka = platform::kafka;
using ::testing::HasSubstr;

constexpr char kTopic[] = "traces";

// Marks every message it is given and reports no error from any callback, so a failure in the test
// can only come from starting the threads.
class DrainingHandler final : public kafka::GroupHandler {
 public:
  kafka::MaybeError Setup(kafka::Session&) override { return std::nullopt; }
  kafka::MaybeError Cleanup(kafka::Session&) override { return std::nullopt; }
  kafka::MaybeError ConsumeClaim(kafka::Session& session, kafka::Claim& claim) override {
    while (auto message = claim.Next()) (void)session.MarkMessage(*message, "");
    return std::nullopt;
  }
};

struct ThreadFailureCase {
  const char* name;
  int failing_start;  // which partition thread start fails, counted from 0
};

// The hook is set through a free function and would outlast the test, while the lambda refers to a
// local counter of the test body. Clearing it here also covers a body that an ASSERT left early.
class ConsumerGroupThreadStart : public ::testing::TestWithParam<ThreadFailureCase> {
 protected:
  void TearDown() override { platform::fault::SetThreadStartHookForTesting({}); }
};

TEST_P(ConsumerGroupThreadStart, FailureIsRaisedByConsumeWithItsCause) {
  kafka_test::MockCluster cluster({.brokers = 1, .topics = {{kTopic, 3}}});
  kafka::ClientOptions options;
  options.brokers = platform::base::SplitList(cluster.bootstrap());
  options.group_id = std::string("thread-start-") + GetParam().name;
  options.properties = {{"enable.auto.offset.store", "false"}};
  options.diagnostics = kafka::Diagnostics::kSilent;
  options.metadata_tries = 4;
  auto client = kafka::Client::Connect(options);
  ASSERT_TRUE(client.ok()) << client.error().text;
  auto group = kafka::ConsumerGroup::Create(*client, {kTopic});
  ASSERT_TRUE(group.ok()) << group.error().text;

  std::atomic<int> starts{0};
  const int failing = GetParam().failing_start;
  // A non-zero return makes the start fail with that errno. Threads with other names start
  // normally and are not counted.
  platform::fault::SetThreadStartHookForTesting([&starts, failing](std::string_view name) {
    if (!name.starts_with("partition ")) return 0;
    // The postfix increment compares the count before this start, so 0 fails the first one, and
    // the failing start is counted as well.
    return starts++ == failing ? EAGAIN : 0;
  });
  DrainingHandler handler;
  try {
    (void)group->Consume({kTopic}, handler);
    ADD_FAILURE() << "Consume returned";
  } catch (const platform::fault::ThreadStartError& e) {
    EXPECT_THAT(e.what(), HasSubstr("start thread partition "));
    EXPECT_THAT(e.what(), HasSubstr(": resource temporarily unavailable"));
    EXPECT_EQ(e.code(), EAGAIN);
  }
  // No further start may be tried after the failure: with three partitions and failing_start 1,
  // the count ends at 2, not 3.
  EXPECT_EQ(starts.load(), failing + 1);
}

// The case name becomes part of the test name, where GoogleTest accepts no blanks or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, ConsumerGroupThreadStart,
                         ::testing::Values(ThreadFailureCase{"First", 0},
                                           ThreadFailureCase{"AfterOneStarted", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
