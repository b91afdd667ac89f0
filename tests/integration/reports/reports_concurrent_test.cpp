// Many report requests at once against the real binary, Redis and SMTP server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(ConcurrentReportsTest, EveryRequestMailsOneReportAndTheThreadsEnd) {
  RedisServer redis;
  SeedReports(redis);
  SmtpServer smtp;
  ReportService service({.redis_address = redis.address(), .smtp = &smtp});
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
  for (std::thread& client : clients) client.join();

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

  // Each request's thread ends once its answer is written. The count may drop below the idle
  // level too: without a broker the consumer gives up after its start-up probe (about 20 s,
  // which a slow sanitizer build reaches) and librdkafka's threads end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (service.Threads() > idle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(service.Threads(), idle);
}

}  // namespace
}  // namespace testing_support
