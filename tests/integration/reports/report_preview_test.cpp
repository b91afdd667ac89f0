// The preview handlers in process: they run on the report workers, wait there like every report
// run, answer what the builder composes and never reach the mail server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/work/work_queue.hpp"
#include "redis_server.hpp"
#include "report_service.hpp"
#include "service/conf/redis_conf.hpp"
#include "service/context.hpp"
#include "service/preview.hpp"
#include "service/report_stats.hpp"
#include "support.hpp"

namespace service {
namespace {

using testing_support::RefusingTcpPort;

// A context on the system clock and zone, with everything else of the caller's.
Context SystemContext(const conf::Settings& settings, platform::redis::Pool& pool,
                      const util::Mailer& mailer, ReportStats& stats,
                      platform::work::WorkQueue& workers) {
  return {.settings = settings,
          .pool = pool,
          .mailer = mailer,
          .clock = platform::base::SystemClock(),
          .zone = platform::base::LocalTimeZone(),
          .report_stats = stats,
          .report_workers = &workers};
}

TEST(ReportPreviewTest, RunsOnAReportWorkerAndNeverMails) {
  testing_support::RedisServer redis;
  testing_support::SeedReports(redis);
  // Every mail would go to a port that refuses: a preview that mailed would fail.
  RefusingTcpPort refusing;
  conf::Settings settings;
  settings.mail_server = refusing.address();
  settings.mail_from = "reports@example.com";
  settings.counter_mail_to = {"ops@example.com"};
  auto mailer = util::Mailer::Create(settings);
  ASSERT_TRUE(mailer) << mailer.error().text;
  std::unique_ptr<platform::redis::Pool> pool = conf::newPool(redis.address(), "");
  ReportStats stats;
  platform::work::WorkQueue workers({.name = "report", .workers = 1});
  const Context context = SystemContext(settings, *pool, *mailer, stats, workers);

  // The one worker is busy until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(workers.Submit([released] { released.wait(); }).ok());
  ASSERT_TRUE(testing_support::Eventually([&] { return workers.Stats().running == 1; }));

  const platform::http::Handler handler = PreviewHandler(context, Report::kCounter);
  platform::http::Request request;
  request.method = "GET";
  request.target = "/reports/counter?day=20190102";
  request.path = "/reports/counter";
  platform::http::Response response;
  std::thread client([&] { handler(request, response); });
  // The preview waits in the queue behind the busy worker.
  EXPECT_TRUE(testing_support::Eventually([&] { return workers.Stats().queued == 1; }));
  release.set_value();
  client.join();

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, testing_support::kCounterExampleBody);
  EXPECT_EQ(stats.Count(Report::kCounter, Trigger::kPreview, ReportResult::kSent), 1u);
  EXPECT_EQ(stats.Count(Report::kCounter, Trigger::kPreview, ReportResult::kMailError), 0u);
}

TEST(ReportPreviewTest, AStoppedQueueAnswers503) {
  testing_support::RedisServer redis;
  conf::Settings settings;
  auto mailer = util::Mailer::Create(settings);
  ASSERT_TRUE(mailer);
  std::unique_ptr<platform::redis::Pool> pool = conf::newPool(redis.address(), "");
  ReportStats stats;
  platform::work::WorkQueue workers({.name = "report", .workers = 1});
  ASSERT_TRUE(workers.Stop(std::chrono::steady_clock::now()).ok());
  const Context context = SystemContext(settings, *pool, *mailer, stats, workers);
  platform::http::Request request;
  request.target = "/reports/duration?day=20190102";
  platform::http::Response response;
  PreviewHandler(context, Report::kDuration)(request, response);
  EXPECT_EQ(response.status, 503);
  EXPECT_THAT(response.body, testing::HasSubstr("stopped"));
}

}  // namespace
}  // namespace service
