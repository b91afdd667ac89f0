// Report runs that cannot end, against the real binary and a Redis that accepts and never
// answers: each run is given up at MIRABELT_REPORT_TIMEOUT like a Redis error, and a request
// whose client has gone before a worker took it is dropped unrun.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>

#include "platform/base/unique_fd.hpp"
#include "redis_server.hpp"
#include "report_service.hpp"
#include "scripted_resp_peer.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"

namespace testing_support {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A client that sends `request` and then waits, until it is destroyed, without reading.
platform::base::UniqueFd SendAndHold(int port, const std::string& request) {
  platform::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return {};
  }
  return fd;
}

// The value of the sample `series` (name and labels as exposed) in a scrape of the admin
// listener; nullopt when absent.
std::optional<double> Sample(int admin_port, const std::string& series) {
  const std::string scrape = Exchange(admin_port, HttpRequest("GET", "/metrics"));
  const size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(scrape.substr(at + series.size() + 2));
}

size_t Scans(const ScriptedRespPeer& redis) {
  size_t scans = 0;
  for (const ScriptedRespPeer::Command& command : redis.Commands()) {
    scans += command.words.front() == "SCAN" || command.words.front() == "scan" ? 1 : 0;
  }
  return scans;
}

TEST(ReportsDeadlineTest, AHungRunIsGivenUpAndARequestWhoseClientLeftIsDropped) {
  ScriptedRespPeer redis({{"SCAN", {ScriptedRespPeer::Action::Hang()}}});
  SmtpServer smtp;
  ReportService service({.redis_address = redis.address(),
                         .smtp = &smtp,
                         .env = {{"MIRABELT_REPORT_TIMEOUT", "3s"},
                                 {"MIRABELT_REPORT_WORKERS", "1"},
                                 {"MIRABELT_ADMIN_ADDR", "127.0.0.1:0"}}});
  const int admin = service.admin_port();
  const std::string counter = HttpRequest("GET", "/counter", {"day: 20190102"});
  const std::string open_reports = "mirabelt_http_connections_open{listener=\"reports\"}";

  // The one worker waits on Redis; a second request waits for it, and its client goes.
  std::future<std::string> first = ExchangeAsync(service.port(), counter);
  ASSERT_TRUE(redis.WaitForCommands(1));
  {
    platform::base::UniqueFd leaving = SendAndHold(service.port(), counter);
    ASSERT_TRUE(leaving.valid());
    ASSERT_TRUE(Eventually([&] { return Sample(admin, "mirabelt_report_runs_waiting") == 1; }));
  }
  // The server has seen it go: its connection is closed and its request has left the queue at
  // once, while the first run still waits on Redis.
  EXPECT_TRUE(Eventually([&] { return Sample(admin, open_reports) == 1; }));
  const std::string series = "mirabelt_reports_total{report=\"counter\",trigger=\"http\",result=";
  EXPECT_EQ(Sample(admin, series + "\"abandoned\"}"), 1);
  EXPECT_EQ(Sample(admin, "mirabelt_report_runs_waiting"), 0);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  // The hung run is given up at its deadline like a Redis error: no answer.
  EXPECT_EQ(first.get(), "");
  // The next request runs (the dropped one never reached Redis) and is given up in turn.
  std::future<std::string> third = ExchangeAsync(service.port(), counter);
  EXPECT_EQ(third.get(), "");
  EXPECT_EQ(Scans(redis), 2u);
  EXPECT_EQ(redis.Connections(), 2);  // each run dialled its own; the broken one was dropped

  EXPECT_EQ(Sample(admin, series + "\"abandoned\"}"), 1);
  EXPECT_EQ(Sample(admin, series + "\"redis_error\"}"), 2);
  EXPECT_EQ(Sample(admin, "mirabelt_redis_pool_active"), 0);
  EXPECT_THAT(service.process().Stdout(), HasSubstr("timed out after 3s"));
  EXPECT_THAT(service.process().Stderr(), HasSubstr("timed out after 3s"));
  EXPECT_TRUE(smtp.WaitForMessages(0).empty());
}

// A mail server that takes the sender and never answers: the run's deadline ends the delivery,
// and the run ends as a mail error.
TEST(ReportsDeadlineTest, AHungDeliveryIsGivenUpAsAMailError) {
  RedisServer redis;
  SeedReports(redis);
  ScriptedSmtpPeer smtp({.rules = {{.match = "EHLO", .reply = {"250 hung.example"}},
                                   {.match = "MAIL FROM", .action = "silent"}}});
  ReportService service({.redis_address = redis.address(),
                         .mail_server = "localhost:" + std::to_string(smtp.port()),
                         .env = {{"MIRABELT_MAIL_FROM", "reports@example.com"},
                                 {"MIRABELT_MAIL_USER", ""},
                                 {"MIRABELT_REPORT_TIMEOUT", "1s"},
                                 {"MIRABELT_ADMIN_ADDR", "127.0.0.1:0"}}});
  EXPECT_EQ(ExchangeAsync(service.port(), HttpRequest("GET", "/counter", {"day: 20190102"})).get(),
            "");
  EXPECT_THAT(smtp.Transcript(), HasSubstr("C: MAIL FROM:"));
  // What the run had left of its second when the delivery began.
  EXPECT_THAT(service.process().Stderr(), HasSubstr("SendEmail: MAIL FROM: "));
  EXPECT_THAT(service.process().Stderr(), HasSubstr(": timed out after "));
  EXPECT_EQ(Sample(service.admin_port(),
                   "mirabelt_reports_total{report=\"counter\",trigger="
                   "\"http\",result=\"mail_error\"}"),
            1);
}

}  // namespace
}  // namespace testing_support
