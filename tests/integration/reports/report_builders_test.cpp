// The report builders in process, each given a context of its own: a pool to a real
// redis-server (or to a port that refuses), a mail sender to a real SMTP server (or to a port
// that refuses), and the report counters, which count every run by how it ended.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/metrics/metrics.hpp"
#include "redis_server.hpp"
#include "report_service.hpp"
#include "service/conf/redis_conf.hpp"
#include "service/context.hpp"
#include "service/interface.hpp"
#include "service/report_stats.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"

namespace service {
namespace {

using ::testing::HasSubstr;
using testing_support::RedisServer;
using testing_support::RefusingTcpPort;
using testing_support::SmtpServer;

// Runs the two report builders against a table of good and refusing peers, then checks how the run
// ended, what was counted and whether a mail arrived. Each run gets its own pool and mailer, and a
// fresh ReportStats, so exact counts can be expected. The Redis and SMTP servers belong to the
// fixture and outlive the single runs, which is why mails are compared with a count taken before
// the run. The second test does one successful run and reads the same statistics, plus the pool's
// state, back as metrics text.
util::Mailer MailerFor(const std::string& server, const SmtpServer& smtp) {
  conf::Settings settings;
  settings.mail_server = server;
  settings.mail_user = smtp.user();
  settings.mail_password = smtp.password();
  settings.mail_from = smtp.user();
  settings.mail_ca_file = smtp.ca_file();
  settings.duration_mail_to = {"ops@example.com"};
  settings.counter_mail_to = {"ops@example.com", "dev@example.com"};
  auto mailer = util::Mailer::Create(settings);
  if (!mailer) throw std::runtime_error(mailer.error().text);
  return std::move(*mailer);
}

// The peers every case shares; each case points its own context at them or at a refusing port.
class ReportBuildersTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so each test starts with its own seeded
  // Redis. The members are constructed before this body runs, so redis_ is ready to take the seed.
  ReportBuildersTest() { testing_support::SeedReports(redis_); }

  // A context on the system clock and zone, with `pool`, `mailer` and `stats` of the caller's.
  Context ContextFor(platform::redis::Pool& pool, const util::Mailer& mailer,
                     ReportStats& stats) const {
    return {.settings = settings_,
            .pool = pool,
            .mailer = mailer,
            .clock = platform::base::SystemClock(),
            .zone = platform::base::LocalTimeZone(),
            .report_stats = stats};
  }

  RedisServer redis_;
  SmtpServer smtp_;
  RefusingTcpPort refusing_;
  conf::Settings settings_;
};

TEST_F(ReportBuildersTest, EveryRunIsCountedByReportTriggerAndEnd) {
  using Builder = void (*)(const Context&, Trigger, const std::string&);
  struct Case {
    std::string name;
    Builder builder;
    Report report;
    Trigger trigger;
    bool redis_up, mail_up;
    ReportResult result;
    std::string fault;  // empty: no fault
  };
  // Each failing case turns off one peer and leaves the other up, so the expected result can only
  // come from the peer that refuses.
  const Case cases[] = {
      {"latency report over HTTP", DurationCalcAndSendEmail, Report::kDuration, Trigger::kHttp,
       true, true, ReportResult::kSent, ""},
      {"call-count report at midnight", CounterCalcAndSendEmail, Report::kCounter,
       Trigger::kMidnight, true, true, ReportResult::kSent, ""},
      {"Redis refuses", CounterCalcAndSendEmail, Report::kCounter, Trigger::kMidnight, false, true,
       ReportResult::kRedisError, "Scan 扫描key出错"},
      {"mail server refuses", DurationCalcAndSendEmail, Report::kDuration, Trigger::kHttp, true,
       false, ReportResult::kMailError, "SendEmail: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have left mails on the shared server; asking for zero messages with no
    // waiting time takes the count as it stands.
    const size_t mails_before = smtp_.WaitForMessages(0, std::chrono::milliseconds(0)).size();
    // Built outside the try block: a refusing Redis is expected to show only when the builder uses
    // the pool, not when the pool is made.
    std::unique_ptr<platform::redis::Pool> pool =
        conf::newPool(c.redis_up ? redis_.address() : refusing_.address(), "");
    const util::Mailer mailer = MailerFor(
        "127.0.0.1:" + std::to_string(c.mail_up ? smtp_.port() : refusing_.port()), smtp_);
    // New for each case, so a count left by an earlier run cannot hide a missing one here.
    ReportStats stats;
    const Context context = ContextFor(*pool, mailer, stats);
    try {
      c.builder(context, c.trigger, testing_support::kExampleDay);
      // Reached only when the builder returned normally, so a case that expects a fault fails
      // here.
      EXPECT_EQ(c.fault, "") << "no fault raised";
    } catch (const std::runtime_error& fault) {
      // An empty expected text is a substring of any message, so this check alone would pass for a
      // fault nobody expected; the next one catches that.
      EXPECT_THAT(fault.what(), HasSubstr(c.fault));
      EXPECT_NE(c.fault, "") << fault.what();
    }

    // Checks 2 reports x 2 triggers x 3 results, 12 counters in all: the one of this run must be 1
    // and the other 11 must be 0, so a run counted twice or under a wrong label fails.
    for (Report report : {Report::kDuration, Report::kCounter}) {
      for (Trigger trigger : {Trigger::kHttp, Trigger::kMidnight}) {
        for (ReportResult result :
             {ReportResult::kSent, ReportResult::kRedisError, ReportResult::kMailError}) {
          const bool this_run = report == c.report && trigger == c.trigger && result == c.result;
          EXPECT_EQ(stats.Count(report, trigger, result), this_run ? 1u : 0u);
        }
      }
      // The duration is recorded for failed runs too: the count is 1 for the report that ran,
      // whatever its result.
      EXPECT_EQ(stats.Durations(report).count, report == c.report ? 1u : 0u);
    }
    // With no waiting time, the mail of a successful run must already be on the server when the
    // builder returns.
    const size_t mails =
        smtp_.WaitForMessages(mails_before + 1, std::chrono::milliseconds(0)).size();
    EXPECT_EQ(mails, mails_before + (c.result == ReportResult::kSent ? 1 : 0));
  }
}

TEST_F(ReportBuildersTest, TheCollectorShowsTheCountsAndThePool) {
  std::unique_ptr<platform::redis::Pool> pool = conf::newPool(redis_.address(), "");
  const util::Mailer mailer = MailerFor("127.0.0.1:" + std::to_string(smtp_.port()), smtp_);
  ReportStats stats;
  const Context context = ContextFor(*pool, mailer, stats);
  platform::metrics::Registry registry;
  // Added before the run, so the 1 expected below proves that the collector reads the counts when
  // rendering, not when it is registered.
  registry.Add(ReportCollector(stats, *pool));

  CounterCalcAndSendEmail(context, Trigger::kHttp, testing_support::kExampleDay);
  // A borrowed connection shows as active while it is out.
  platform::redis::PooledConnection held = pool->Get();
  // The borrowed connection must still be held here. It is declared after the pool and so is
  // destroyed, and given back, before the pool goes.
  const std::string text = registry.Render();
  EXPECT_THAT(text, HasSubstr("# TYPE mirabelt_reports_total counter\n"));
  EXPECT_THAT(text, HasSubstr("mirabelt_reports_total{report=\"counter\",trigger=\"http\","
                              "result=\"sent\"} 1\n"));
  // A combination that never ran is still listed, with 0.
  EXPECT_THAT(text, HasSubstr("mirabelt_reports_total{report=\"duration\",trigger=\"midnight\","
                              "result=\"mail_error\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE mirabelt_report_duration_seconds histogram\n"));
  // The +Inf bucket takes in every observation, so it is 1 however long the run took; a smaller
  // bucket would depend on the machine's speed.
  EXPECT_THAT(text, HasSubstr("mirabelt_report_duration_seconds_bucket{report=\"counter\","
                              "le=\"+Inf\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("mirabelt_report_duration_seconds_count{report=\"duration\"} 0\n"));
  // Exactly 1 also shows that the builder gave back what it borrowed: a connection it kept would
  // be counted beside the held one.
  EXPECT_THAT(text, HasSubstr("# TYPE mirabelt_redis_pool_active gauge\n"
                              "mirabelt_redis_pool_active 1\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE mirabelt_redis_pool_waiting gauge\n"
                              "mirabelt_redis_pool_waiting 0\n"));
}

}  // namespace
}  // namespace service
