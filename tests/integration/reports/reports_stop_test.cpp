// SIGTERM while reports run: the binary answers the report it has in hand when the mail goes
// within MIRABELT_STOP_TIMEOUT, and gives up on one that cannot finish at the deadline; either
// way it exits with status 0 and says what happened.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "redis_server.hpp"
#include "report_service.hpp"
#include "scripted_resp_peer.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"

namespace testing_support {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(ReportsStopTest, AReportInHandIsAnsweredOnceItsMailHasGone) {
  RedisServer redis;
  SeedReports(redis);
  // A server slow to take the sender: the report is in hand, its mail not gone, at the signal.
  ScriptedSmtpPeer smtp({.greeting = {"220 slow peer"},
                         .rules = {{.match = "EHLO", .reply = {"250 slow.example"}},
                                   {.match = "MAIL FROM", .reply = {"250 OK"}, .trickle_ms = 150},
                                   {.match = "RCPT TO", .reply = {"250 OK"}},
                                   {.match = "DATA", .reply = {"354 go"}, .action = "data"},
                                   {.match = "QUIT", .reply = {"221 bye"}}}});
  ReportService service({.redis_address = redis.address(),
                         .mail_server = "localhost:" + std::to_string(smtp.port()),
                         .env = {{"MIRABELT_MAIL_FROM", "reports@example.com"},
                                 {"MIRABELT_MAIL_USER", ""},
                                 {"MIRABELT_STOP_TIMEOUT", "30s"}}});
  std::future<std::string> answer = ExchangeAsync(
      service.port(), HttpRequest("GET", "/counter", {"day: " + std::string(kExampleDay)}));
  ASSERT_TRUE(smtp.WaitFor("C: MAIL FROM:")) << smtp.Transcript();
  service.process().Signal(SIGTERM);

  EXPECT_THAT(answer.get(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(smtp.Transcript(), HasSubstr("D: Subject: "));
  EXPECT_EQ(service.process().Wait(60s), 0);
  EXPECT_THAT(service.process().Stderr(), HasSubstr(" stopping on SIGTERM: "));
  EXPECT_THAT(service.process().Stderr(), EndsWith(" stopped\n"));
}

TEST(ReportsStopTest, AReportThatCannotFinishIsGivenUpAtTheDeadline) {
  // Redis takes the scan and never answers.
  ScriptedRespPeer redis({{"SCAN", {ScriptedRespPeer::Action::Hang()}}});
  SmtpServer smtp;
  ReportService service({.redis_address = redis.address(),
                         .smtp = &smtp,
                         .env = {{"MIRABELT_STOP_TIMEOUT", "500ms"}}});
  std::future<std::string> answer = ExchangeAsync(service.port(), HttpRequest("GET", "/counter"));
  ASSERT_TRUE(redis.WaitForCommands(1));
  service.process().Signal(SIGTERM);

  EXPECT_EQ(answer.get(), "");  // closed without an answer
  EXPECT_EQ(service.process().Wait(60s), 0);
  EXPECT_THAT(service.process().Stderr(),
              HasSubstr(" stopped, unfinished at the deadline: http: shutdown deadline passed "
                        "with 1 requests unfinished"));
}

// While the stop drains (a report in hand that cannot finish before the deadline), the admin
// listener still answers: ready no more, alive, and with its figures; it closes last. A run left
// running at the deadline then ends the process at once, after the stop line and the end line.
TEST(ReportsStopTest, TheAdminListenerShowsTheDrainUntilTheLastStep) {
  ScriptedRespPeer redis({{"SCAN", {ScriptedRespPeer::Action::Hang()}}});
  SmtpServer smtp;
  ReportService service(
      {.redis_address = redis.address(),
       .smtp = &smtp,
       .env = {{"MIRABELT_STOP_TIMEOUT", "5s"}, {"MIRABELT_ADMIN_ADDR", "127.0.0.1:0"}}});
  const int admin = service.admin_port();
  std::future<std::string> answer = ExchangeAsync(service.port(), HttpRequest("GET", "/counter"));
  ASSERT_TRUE(redis.WaitForCommands(1));
  service.process().Signal(SIGTERM);
  ASSERT_TRUE(service.process().WaitForStderr(" stopping on SIGTERM: "));

  const std::string ready = Exchange(admin, HttpRequest("GET", "/readyz"));
  EXPECT_THAT(ready, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(ready, EndsWith("\r\n\r\nstopping\n"));
  const std::string alive = Exchange(admin, HttpRequest("GET", "/healthz"));
  EXPECT_THAT(alive, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(alive, EndsWith("\r\n\r\nok\n"));
  const std::string metrics = Exchange(admin, HttpRequest("GET", "/metrics"));
  EXPECT_THAT(metrics, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(metrics, HasSubstr("\nmirabelt_report_runs_running 1\n"));

  EXPECT_EQ(answer.get(), "");  // closed without an answer at the deadline
  EXPECT_EQ(service.process().Wait(60s), 0) << service.process().Stderr();
  EXPECT_THAT(service.process().Stderr(),
              HasSubstr(" stopped, unfinished at the deadline: http: shutdown deadline passed "
                        "with 1 requests unfinished"));
  EXPECT_THAT(ReadFile(service.dir() / "mirabelt.log"), HasSubstr("项目结束"));
}

}  // namespace
}  // namespace testing_support
