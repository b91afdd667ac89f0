// Many report requests at once against the real binary, Redis and SMTP server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault/fault.hpp"
#include "redis_server.hpp"
#include "report_service.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"

namespace testing_support {
namespace {

constexpr int kRequests = 50;
constexpr int kWorkers = 4;

TEST(ConcurrentReportsTest, EveryRequestMailsOneReportOnBoundedWorkers) {
  RedisServer redis;
  SeedReports(redis);
  SmtpServer smtp;
  ReportService service({.redis_address = redis.address(),
                         .smtp = &smtp,
                         .env = {{"MIRABELT_REPORT_WORKERS", std::to_string(kWorkers)}}});
  // One request first, so that every thread that lives on (the fault layer's, the HTTP
  // server's) exists when the idle level is taken.
  ASSERT_THAT(Exchange(service.port(), HttpRequest("GET", "/counter", {"day: warm-up"})),
              ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  const int idle = service.Threads();

  std::vector<std::string> answers(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(platform::fault::StartThread("client", [&, i] {
      answers[i] = Exchange(service.port(),
                            HttpRequest("GET", "/counter", {"day: 20190102-" + std::to_string(i)}));
    }));
  }
  // However many requests wait, the report runs hold no more threads than there are workers
  // (the one that served the warm-up is among the idle ones).
  int most_threads = 0;
  std::atomic<bool> clients_done = false;
  std::thread watcher = platform::fault::StartThread("watcher", [&] {
    while (!clients_done) most_threads = std::max(most_threads, service.Threads());
  });
  for (std::thread& client : clients) client.join();
  clients_done = true;
  watcher.join();
  EXPECT_LE(most_threads, idle + kWorkers - 1);

  std::set<std::string> expected;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_THAT(answers[i], ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << i;
    expected.insert("接口调用量20190102-" + std::to_string(i));
  }
  std::vector<ReceivedMail> mails = smtp.WaitForMessages(kRequests + 1);
  std::set<std::string> subjects;
  for (size_t i = 1; i < mails.size(); ++i) subjects.insert(mails[i].subject);
  EXPECT_EQ(mails.size(), static_cast<size_t>(kRequests + 1));
  EXPECT_EQ(subjects, expected);
}

}  // namespace
}  // namespace testing_support
