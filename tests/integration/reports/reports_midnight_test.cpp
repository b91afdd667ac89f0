// The midnight job in real time: the real binary with -quartz, its wall clock started at
// 23:59:58 local time by libfaketime, a real redis-server and a real SMTP server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "faketime.hpp"
#include "platform/base/clock.hpp"
#include "redis_server.hpp"
#include "report_service.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"
#include "zoneinfo.hpp"

namespace testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kZone[] = "Asia/Shanghai";
constexpr auto kPastMidnight = std::chrono::seconds(30);
constexpr char kRefusedRecipient[] = "nobody@example.com";

// Today in Shanghai, the day the fake clock runs out of: a day of the real calendar, because
// the SMTP server's test certificate is valid from now on only.
struct Today {
  std::string stamp;  // "20261220"
  std::string text;   // "2026-12-20"
};

Today ShanghaiToday() {
  auto zone = testing_support::LoadTimeZone(kZone);
  if (!zone) throw std::runtime_error(zone.error().text);
  const platform::base::CivilTime now = (*zone)->ToLocal(platform::base::SystemClock().Now());
  char stamp[16], text[16];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d", now.year, now.month, now.day);
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", now.year, now.month, now.day);
  return {stamp, text};
}

// The child's clock two seconds before the midnight that ends `today`, in Shanghai.
std::map<std::string, std::string> JustBeforeMidnight(const Today& today) {
  std::map<std::string, std::string> env = FakeTimeEnvironment(today.text + " 23:59:58");
  env["TZ"] = kZone;
  return env;
}

// Redis seeded for today, an SMTP server, and the binary with -quartz two seconds before
// midnight.
class MidnightJobTest : public ::testing::Test {
 protected:
  MidnightJobTest() { SeedReports(redis_, today_.stamp); }

  ReportService Start(const std::string& counter_to = kCounterTo) {
    return ReportService({.redis_address = redis_.address(),
                          .smtp = &smtp_,
                          .counter_to = counter_to,
                          .args = {"-quartz"},
                          .env = JustBeforeMidnight(today_)});
  }

  const Today today_ = ShanghaiToday();
  RedisServer redis_;
  SmtpServer smtp_{{.refused_recipients = {kRefusedRecipient}}};
};

TEST_F(MidnightJobTest, MailsTheCallCountReportThenTheLatencyReportOfTheDayBefore) {
  ASSERT_TRUE(FakeTimeAvailable());
  ReportService service = Start();
  // The standard logger's stamp shows the fake clock.
  EXPECT_TRUE(service.process().WaitForStderr(" 启动定时任务\n"));
  EXPECT_THAT(service.process().Stderr(), StartsWith(today_.text.substr(0, 4) + "/"));
  EXPECT_THAT(service.process().Stderr(), HasSubstr(" 23:59:5"));

  std::vector<ReceivedMail> mails = smtp_.WaitForMessages(2, kPastMidnight);
  ASSERT_EQ(mails.size(), 2u) << service.process().Stderr();
  EXPECT_EQ(mails[0].subject, "接口调用量" + today_.stamp);
  EXPECT_EQ(mails[0].body, kCounterExampleBody);
  EXPECT_EQ(mails[1].subject, "接口耗时情况" + today_.stamp);
  EXPECT_EQ(mails[1].body, WorkedExampleBody(redis_, today_.stamp));
}

TEST_F(MidnightJobTest, AFailedCallCountMailMeansNoLatencyMailThatNight) {
  ASSERT_TRUE(FakeTimeAvailable());
  // The server refuses the call-count report's recipient.
  ReportService service = Start(kRefusedRecipient);
  // The entry is written when the night's run has ended.
  ASSERT_TRUE(service.process().WaitForStderr("cron: job midnight: ", kPastMidnight));
  EXPECT_THAT(service.process().Stderr(), HasSubstr(" 00:00:0"));
  EXPECT_THAT(service.process().Stderr(), HasSubstr("SendEmail: smtp: "));
  EXPECT_TRUE(smtp_.WaitForMessages(0, std::chrono::milliseconds(0)).empty());

  // Still up: a report asked for over HTTP is mailed.
  EXPECT_THAT(Exchange(service.port(), HttpRequest("GET", "/duration", {"day: " + today_.stamp})),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  std::vector<ReceivedMail> mails = smtp_.WaitForMessages(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "接口耗时情况" + today_.stamp);
  EXPECT_EQ(mails[0].body, WorkedExampleBody(redis_, today_.stamp));
}

}  // namespace
}  // namespace testing_support
