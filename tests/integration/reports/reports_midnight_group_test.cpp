// The midnight job shared by a consumer group, in real time: three real binaries, all with
// -quartz and MIRABELT_MIDNIGHT=group, in one group on the Kafka mock cluster, a real
// redis-server and a real SMTP server; their wall clocks are one clock that libfaketime reads
// from a file, started seconds before midnight in Shanghai and moved by the test.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "faketime.hpp"
#include "mock_cluster.hpp"
#include "redis_server.hpp"
#include "report_service.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"

namespace testing_support {
namespace {

using namespace std::chrono;

constexpr char kTopic[] = "spans";
constexpr char kGroup[] = "midnight-group";
constexpr int kMembers = 3;
constexpr auto kShanghai = hours(8);  // UTC+8 all year

// The day `days` after today in Shanghai, as a day stamp and as the instant of its last second
// but `before` (the midnight that ends it, less `before`).
struct Night {
  std::string stamp;            // "20261220": the day that the midnight ending it reports
  system_clock::time_point at;  // the midnight that ends the day
};

Night NightAfter(int days) {
  const auto local_now = floor<seconds>(system_clock::now()) + kShanghai;
  const sys_days day = floor<std::chrono::days>(local_now) + std::chrono::days(days);
  const year_month_day ymd{day};
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return {stamp, day + std::chrono::days(1) - kShanghai};
}

// A sample's value in a /metrics scrape: the line "<series> <value>"; 0 when absent.
double SampleOf(const std::string& scrape, const std::string& series) {
  const std::string head = "\n" + series + " ";
  const size_t at = ("\n" + scrape).find(head);
  if (at == std::string::npos) return 0;
  return std::stod(scrape.substr(at + head.size() - 1));
}

std::string Scrape(int admin_port) {
  const std::string answer = Exchange(admin_port, HttpRequest("GET", "/metrics"));
  const size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

std::string Runs(const std::string& result) {
  return "mirabelt_midnight_runs_total{result=\"" + result + "\"}";
}

class GroupMidnightTest : public ::testing::Test {
 protected:
  GroupMidnightTest() {
    SeedReports(redis_, first_.stamp);
    SeedReports(redis_, second_.stamp);
    std::ofstream(config_) << "session.timeout.ms=6000\nheartbeat.interval.ms=500\n";
  }

  // Sets the members' shared wall clock to read `at` now.
  void SetClock(system_clock::time_point at) {
    const double offset = duration<double>(at - system_clock::now()).count();
    const std::string tmp = clock_file_ + ".new";
    std::ofstream(tmp) << "+" << std::fixed << offset << "\n";
    std::filesystem::rename(tmp, clock_file_);
  }

  // The real instant at which the members' clock reads `fake`.
  system_clock::time_point RealAt(system_clock::time_point fake) const {
    std::ifstream in(clock_file_);
    char plus = 0;
    double offset = 0;
    in >> plus >> offset;
    return fake - duration_cast<system_clock::duration>(duration<double>(offset));
  }

  std::unique_ptr<ReportService> StartMember() {
    std::map<std::string, std::string> env = FakeTimeFileEnvironment(clock_file_);
    env["TZ"] = "Asia/Shanghai";
    env["MIRABELT_BROKERS"] = cluster_.bootstrap();
    env["MIRABELT_KAFKA_TOPIC"] = kTopic;
    env["MIRABELT_KAFKA_GROUP"] = kGroup;
    env["MIRABELT_KAFKA_CONFIG"] = config_;
    env["MIRABELT_MIDNIGHT"] = "group";
    env["MIRABELT_ADMIN_ADDR"] = "127.0.0.1:0";
    return std::make_unique<ReportService>(ReportServiceOptions{
        .redis_address = redis_.address(), .smtp = &smtp_, .args = {"-quartz"}, .env = env});
  }

  void StartMembers() {
    for (int i = 0; i < kMembers; ++i) members_.push_back(StartMember());
  }

  // The members that are up share the partitions, one each, and one of them holds partition 0.
  // Its index, or nullopt when they do not within the time.
  std::optional<size_t> WaitForGroup(const std::vector<size_t>& up, milliseconds timeout = 30s) {
    std::optional<size_t> holder;
    const bool formed = Eventually(
        [&] {
          holder.reset();
          for (size_t i : up) {
            const std::string scrape = Scrape(members_[i]->admin_port());
            if (SampleOf(scrape, "mirabelt_kafka_assigned_partitions") != 1) return false;
            if (SampleOf(scrape, "mirabelt_midnight_partition0_held") == 1) holder = i;
          }
          return holder.has_value();
        },
        timeout);
    return formed ? holder : std::nullopt;
  }

  // The sum of a midnight result over the members `of`.
  double Sum(const std::vector<size_t>& of, const std::string& result) {
    double sum = 0;
    for (size_t i : of) sum += SampleOf(Scrape(members_[i]->admin_port()), Runs(result));
    return sum;
  }

  std::string Stderrs() {
    std::string all;
    for (auto& m : members_) all += "---\n" + m->process().Stderr();
    return all;
  }

  const Night first_ = NightAfter(0);
  const Night second_ = NightAfter(1);
  TempDir dir_;
  const std::string clock_file_ = (dir_.path() / "clock").string();
  const std::string config_ = (dir_.path() / "kafka.properties").string();
  kafka_test::MockCluster cluster_{{.brokers = 1, .topics = {{kTopic, kMembers}}}};
  RedisServer redis_;
  SmtpServer smtp_;
  std::vector<std::unique_ptr<ReportService>> members_;
};

const std::vector<size_t> kAll = {0, 1, 2};

TEST_F(GroupMidnightTest, ThreeMembersMailEachNightOnce) {
  ASSERT_TRUE(FakeTimeAvailable());
  SetClock(first_.at - 12s);
  StartMembers();
  ASSERT_TRUE(WaitForGroup(kAll)) << Stderrs();

  // Every member has counted its night: one mailed, the others held no partition 0.
  ASSERT_TRUE(
      Eventually([&] { return Sum(kAll, "sent") + Sum(kAll, "skipped_not_holder") == 3; }, 40s))
      << Stderrs();
  EXPECT_EQ(Sum(kAll, "sent"), 1);
  std::vector<ReceivedMail> mails = smtp_.WaitForMessages(2, 0ms);
  ASSERT_EQ(mails.size(), 2u) << Stderrs();
  EXPECT_EQ(mails[0].subject, "接口调用量" + first_.stamp);
  EXPECT_EQ(mails[1].subject, "接口耗时情况" + first_.stamp);

  // The next night, a day later on the same members.
  SetClock(second_.at - 3s);
  ASSERT_TRUE(
      Eventually([&] { return Sum(kAll, "sent") + Sum(kAll, "skipped_not_holder") == 6; }, 60s))
      << Stderrs();
  EXPECT_EQ(Sum(kAll, "sent"), 2);
  mails = smtp_.WaitForMessages(4, 0ms);
  ASSERT_EQ(mails.size(), 4u) << Stderrs();
  EXPECT_EQ(mails[2].subject, "接口调用量" + second_.stamp);
  EXPECT_EQ(mails[3].subject, "接口耗时情况" + second_.stamp);
}

TEST_F(GroupMidnightTest, TheMemberThatGainsPartitionZeroMailsForAHolderKilledBeforeMidnight) {
  ASSERT_TRUE(FakeTimeAvailable());
  SetClock(first_.at - 25s);
  StartMembers();
  const std::optional<size_t> holder = WaitForGroup(kAll);
  ASSERT_TRUE(holder) << Stderrs();
  std::this_thread::sleep_until(RealAt(first_.at - 5s));
  ASSERT_LT(system_clock::now(), RealAt(first_.at)) << "the group took too long to form";
  members_[*holder]->process().Kill();

  std::vector<size_t> survivors;
  for (size_t i : kAll) {
    if (i != *holder) survivors.push_back(i);
  }
  // Both survivors ran their night without partition 0; then one of them gained it, after its
  // holder's session expired, and caught up.
  ASSERT_TRUE(Eventually(
      [&] {
        return Sum(survivors, "skipped_not_holder") + Sum(survivors, "sent") == 2 &&
               Sum(survivors, "caught_up") + Sum(survivors, "sent") == 1;
      },
      40s))
      << Stderrs();
  const std::vector<ReceivedMail> mails = smtp_.WaitForMessages(2, 0ms);
  ASSERT_EQ(mails.size(), 2u) << Stderrs();
  EXPECT_EQ(mails[0].subject, "接口调用量" + first_.stamp);
  EXPECT_EQ(mails[1].subject, "接口耗时情况" + first_.stamp);
}

TEST_F(GroupMidnightTest, AGracefulRestartOfEveryMemberAfterMidnightMailsNoSecondTime) {
  ASSERT_TRUE(FakeTimeAvailable());
  SetClock(first_.at - 12s);
  StartMembers();
  const std::optional<size_t> holder = WaitForGroup(kAll);
  ASSERT_TRUE(holder) << Stderrs();
  ASSERT_TRUE(
      Eventually([&] { return Sum(kAll, "sent") + Sum(kAll, "skipped_not_holder") == 3; }, 40s))
      << Stderrs();
  ASSERT_EQ(smtp_.WaitForMessages(2, 0ms).size(), 2u);
  // Messages on partition 0 after the record: their marks are committed after it.
  cluster_.Produce(kTopic, 0, {"not a span", "nor this", "nor that"});
  ASSERT_TRUE(Eventually([&] {
    return cluster_.Committed(kGroup, kTopic, 0) == cluster_.EndOffset(kTopic, 0);
  })) << Stderrs();

  for (auto& member : members_) {
    member->process().Signal(SIGTERM);
    ASSERT_EQ(member->process().Wait(30s), 0) << member->process().Stderr();
  }
  members_.clear();
  StartMembers();
  ASSERT_TRUE(WaitForGroup(kAll)) << Stderrs();
  // A member that gained partition 0 found the night recorded: that count comes after the
  // decision that a catch-up would have made.
  ASSERT_TRUE(Eventually([&] { return Sum(kAll, "already_sent") >= 1; })) << Stderrs();
  EXPECT_EQ(Sum(kAll, "caught_up"), 0);
  EXPECT_EQ(smtp_.WaitForMessages(2, 0ms).size(), 2u);
}

}  // namespace
}  // namespace testing_support
