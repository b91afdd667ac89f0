// The connection caps of the real binary under a low descriptor limit, with the admin listener
// on: many more concurrent report requests, and scrapers, than the listeners hold connections.
// Each listener holds its cap and lets the rest wait in the listen queue; every client is
// answered, none is closed to make room while its request waits.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/fd_limit.hpp"
#include "platform/base/unique_fd.hpp"
#include "redis_server.hpp"
#include "report_service.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

constexpr size_t kReportClients = 2000;
constexpr size_t kScrapers = 200;
constexpr auto kAllAnsweredWithin = 120s;

// Sends `request` on `count` connections opened at once and returns what each received until
// the server closed it ("" for a connection that could not be made or was closed unanswered).
std::vector<std::string> ExchangeAtOnce(int port, const std::string& request, size_t count) {
  struct Client {
    platform::base::UniqueFd fd;
    size_t sent = 0;
    bool done = false;
    std::string answer;
  };
  std::vector<Client> clients(count);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  for (Client& c : clients) {
    c.fd =
        platform::base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!c.fd.valid() ||
        (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
         errno != EINPROGRESS)) {
      c.done = true;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kAllAnsweredWithin;
  std::vector<pollfd> polled;
  std::vector<size_t> which;
  for (;;) {
    polled.clear();
    which.clear();
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].done) continue;
      const bool sending = clients[i].sent < request.size();
      polled.push_back({clients[i].fd.get(), static_cast<short>(sending ? POLLOUT : POLLIN), 0});
      which.push_back(i);
    }
    if (polled.empty() || std::chrono::steady_clock::now() > deadline) break;
    if (::poll(polled.data(), polled.size(), 1000) < 0 && errno != EINTR) break;
    for (size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      Client& c = clients[which[k]];
      if (c.sent < request.size()) {
        const ssize_t n =
            ::send(c.fd.get(), request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          c.done = true;
        }
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        c.answer.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        c.done = true;
        c.fd = {};
      }
    }
  }
  std::vector<std::string> answers;
  for (Client& c : clients) answers.push_back(std::move(c.answer));
  return answers;
}

size_t Answered(const std::vector<std::string>& answers, const std::string& status_line) {
  size_t n = 0;
  for (const std::string& a : answers) n += a.starts_with(status_line) ? 1 : 0;
  return n;
}

TEST(ReportsCapTest, UnderALowDescriptorLimitEveryReportAndEveryScrapeIsAnswered) {
  ASSERT_GT(platform::base::RaiseDescriptorLimit(), kReportClients + kScrapers + 256)
      << "descriptor limit too low for this test";
  RedisServer redis;
  SeedReports(redis);
  SmtpServer smtp({.tls = SmtpTls::kNone});
  ReportService service({.redis_address = redis.address(),
                         .mail_server = "127.0.0.1:" + std::to_string(smtp.port()),
                         .env = {{"MIRABELT_ADMIN_ADDR", "127.0.0.1:0"},
                                 {"MIRABELT_MAIL_FROM", smtp.user()},
                                 {"MIRABELT_MAIL_USER", ""}},
                         .prefix = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"}});

  const std::vector<std::string> reports = ExchangeAtOnce(
      service.port(), HttpRequest("GET", "/counter", {"day: " + std::string(kExampleDay)}),
      kReportClients);
  EXPECT_EQ(Answered(reports, "HTTP/1.1 200 OK\r\n"), kReportClients);
  EXPECT_EQ(smtp.WaitForMessages(kReportClients, 60s).size(), kReportClients);

  const std::vector<std::string> scrapes =
      ExchangeAtOnce(service.admin_port(), HttpRequest("GET", "/metrics"), kScrapers);
  EXPECT_EQ(Answered(scrapes, "HTTP/1.1 200 OK\r\n"), kScrapers);
  EXPECT_TRUE(service.process().Running()) << service.process().Stderr();
  EXPECT_THAT(service.process().Stderr(), ::testing::Not(::testing::HasSubstr("Accept error")));
}

}  // namespace
}  // namespace testing_support
