// The report routes end to end: the real binary, a real redis-server and a real SMTP server with
// STARTTLS and AUTH (and a scripted RESP peer for literal score texts).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/split_list.hpp"
#include "redis_server.hpp"
#include "report_service.hpp"
#include "scripted_resp_peer.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"

namespace testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Sends raw HTTP requests to a running report service and compares what comes out at the other
// end: the answer, the mails the SMTP server received, and the process's own output. The fixture
// starts Redis, the SMTP server and the service and seeds the data. Received mails pile up for the
// length of a test, so its tests note the count before a request and look only past it. The two
// tests outside the fixture build their own service, one with a mail port that refuses
// connections, the other with scripted Redis replies.
constexpr char kOk[] = "HTTP/1.1 200 OK\r\n";

// Gives each test its own Redis, mail server and service, so mail counts begin afresh in each. The
// service is already up when the seeding in the constructor body runs, which works because reports
// read Redis at request time.
class ReportRoutesTest : public ::testing::Test {
 protected:
  ReportRoutesTest() : service_({.redis_address = redis_.address(), .smtp = &smtp_}) {
    SeedReports(redis_);
  }

  // The mails that arrived after the first `seen`, once `count` more have.
  std::vector<ReceivedMail> NewMails(size_t seen, size_t count) {
    // Asks for the running total, not just the new mails: with 2 seen and 1 expected it waits for
    // 3, then skips the first 2.
    std::vector<ReceivedMail> all = smtp_.WaitForMessages(seen + count);
    // If the wait ends with fewer mails than `seen`, the clamp keeps the start iterator inside the
    // vector, and the caller gets an empty result that its size check reports.
    return std::vector<ReceivedMail>(all.begin() + static_cast<long>(std::min(seen, all.size())),
                                     all.end());
  }
  // Asking for no mails with a zero timeout takes the count as it stands instead of waiting for
  // another to arrive.
  size_t MailCount() { return smtp_.WaitForMessages(0, std::chrono::milliseconds(0)).size(); }

  // Declaration order matters: the service is built from the address of `redis_` and a pointer to
  // `smtp_`, so both must come before it. Members are destroyed in reverse, so the service also
  // goes first.
  RedisServer redis_;
  SmtpServer smtp_;
  ReportService service_;
};

TEST_F(ReportRoutesTest, EachRequestMailsItsReportBeforeAnswering) {
  const std::string worked_example = WorkedExampleBody(redis_);
  // `recipients` holds the configured list as one string; it is split before being compared with
  // the envelope recipients.
  struct Case {
    std::string name, request, subject, body;
    std::string recipients;
  };
  const std::string counter_subject = "接口调用量20190102";
  for (const Case& c : {
           Case{"latency report of the worked example",
                HttpRequest("GET", "/duration", {"day: 20190102"}), "接口耗时情况20190102",
                worked_example, kDurationTo},
           Case{"call-count report", HttpRequest("GET", "/counter", {"day: 20190102"}),
                counter_subject, kCounterExampleBody, kCounterTo},
           Case{"header name Day", HttpRequest("GET", "/counter", {"Day: 20190102"}),
                counter_subject, kCounterExampleBody, kCounterTo},
           Case{"header name DAY", HttpRequest("GET", "/counter", {"DAY: 20190102"}),
                counter_subject, kCounterExampleBody, kCounterTo},
           Case{"repeated header: the first value",
                HttpRequest("GET", "/counter", {"day: 20190102", "day: 20190103"}), counter_subject,
                kCounterExampleBody, kCounterTo},
           Case{"POST",
                HttpRequest("POST", "/counter", {"day: 20190102", "Content-Length: 3"}) + "abc",
                counter_subject, kCounterExampleBody, kCounterTo},
           Case{"PUT", HttpRequest("PUT", "/counter", {"day: 20190102"}), counter_subject,
                kCounterExampleBody, kCounterTo},
           Case{"HEAD", HttpRequest("HEAD", "/counter", {"day: 20190102"}), counter_subject,
                kCounterExampleBody, kCounterTo},
           Case{"no key matches: a mail with an empty body",
                HttpRequest("GET", "/duration", {"day: 19990101"}), "接口耗时情况19990101", "",
                kDurationTo},
       }) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since the cases share one mail server: the first case expects 1
    // mail in total, the second 2, and so on.
    const size_t seen = MailCount();
    const std::string answer = Exchange(service_.port(), c.request);
    EXPECT_THAT(answer, StartsWith(kOk));
    EXPECT_EQ(AnswerBody(answer), "");
    // The answer came after the mail had gone: it is there already.
    std::vector<ReceivedMail> mails = smtp_.WaitForMessages(seen + 1, std::chrono::milliseconds(0));
    // Must stop the test on a mismatch: `back()` below is undefined on an empty vector, and is
    // this case's mail only if exactly one was added.
    ASSERT_EQ(mails.size(), seen + 1);
    EXPECT_EQ(mails.back().subject, c.subject);
    EXPECT_EQ(mails.back().body, c.body);
    EXPECT_EQ(mails.back().rcpt_tos, platform::base::SplitList(c.recipients));
  }
}

TEST_F(ReportRoutesTest, TheDayComesOnlyFromTheHeader) {
  // A day given only in the query is no day: every day's latency keys are reported.
  const size_t seen = MailCount();
  EXPECT_THAT(Exchange(service_.port(), HttpRequest("GET", "/duration?day=20190102")),
              StartsWith(kOk));
  std::vector<ReceivedMail> mails = NewMails(seen, 1);
  ASSERT_EQ(mails.size(), 1u);
  // With no day in the header, the subject ends after its fixed text; the value in the query is
  // not appended.
  EXPECT_EQ(mails[0].subject, "接口耗时情况");
  EXPECT_THAT(mails[0].body, HasSubstr("\n系统名称 : billing-service\nGET /bills , 耗时:900ms\n"));
  EXPECT_THAT(mails[0].body, HasSubstr("\n系统名称 : user-service\nGET /users/login , 耗时:0ms\n"));
}

TEST_F(ReportRoutesTest, OtherPathsTriggerNothing) {
  const size_t seen = MailCount();
  for (const std::string path : {"/duration/", "/counter/", "/Duration", "/counter/x"}) {
    EXPECT_THAT(Exchange(service_.port(), HttpRequest("GET", path, {"day: 20190102"})),
                StartsWith("HTTP/1.1 404 Not Found\r\n"))
        << path;
  }
  // A marker report after them: it is the only mail.
  EXPECT_THAT(Exchange(service_.port(), HttpRequest("GET", "/counter", {"day: marker"})),
              StartsWith(kOk));
  // A mail from one of the refused paths would make the list longer than one or put another
  // subject first. The marker's own mail bounds the wait, so no fixed sleep is needed to show that
  // nothing came.
  std::vector<ReceivedMail> mails = NewMails(seen, 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "接口调用量marker");
}

TEST_F(ReportRoutesTest, RedisStoppedClosesTheConnectionAndTheServiceGoesOn) {
  // Counted before Redis stops, so that a mail wrongly sent by the failing request would show up
  // beside the later good one.
  const size_t seen = MailCount();
  redis_.Stop();
  // An empty string means the connection closed without even a status line; an error status such
  // as 500 would fail here.
  EXPECT_EQ(Exchange(service_.port(), HttpRequest("GET", "/duration", {"day: 20190102"})), "");
  // Waits first, because the process's output may reach the test after the connection has closed;
  // the next line then checks the longer text. The port is left out of the expected text because
  // it varies.
  EXPECT_TRUE(service_.process().WaitForStdout("Scan 扫描key出错"));
  EXPECT_THAT(service_.process().Stdout(), HasSubstr("Scan 扫描key出错dial tcp 127.0.0.1:"));
  EXPECT_TRUE(service_.process().WaitForStderr("http: panic serving 127.0.0.1:"));
  EXPECT_THAT(service_.process().Stderr(), HasSubstr("Scan 扫描key出错"));

  redis_.Start();
  // Seeded again so that the next report does not depend on the data outliving the restart.
  SeedReports(redis_);
  EXPECT_THAT(Exchange(service_.port(), HttpRequest("GET", "/counter", {"day: 20190102"})),
              StartsWith(kOk));
  std::vector<ReceivedMail> mails = NewMails(seen, 1);
  ASSERT_EQ(mails.size(), 1u);  // nothing was mailed for the failed request
  EXPECT_EQ(mails[0].subject, "接口调用量20190102");
}

TEST(ReportMailFailureTest, ClosesTheConnectionAndLogsTheFault) {
  RedisServer redis;
  SeedReports(redis);
  // Held for the whole test, so the address stays one that refuses connections while the service
  // tries it.
  const RefusingTcpPort no_mail_server;
  ReportService service({.redis_address = redis.address(),
                         .mail_server = no_mail_server.address(),
                         .env = {{"MIRABELT_MAIL_FROM", "reports@example.com"}}});
  EXPECT_EQ(Exchange(service.port(), HttpRequest("GET", "/counter", {"day: 20190102"})), "");
  EXPECT_TRUE(service.process().WaitForStderr("http: panic serving 127.0.0.1:"));
  EXPECT_THAT(service.process().Stderr(), HasSubstr(": SendEmail: smtp: connect 127.0.0.1:"));
  // Still serving.
  EXPECT_THAT(Exchange(service.port(), HttpRequest("GET", "/nothing")),
              StartsWith("HTTP/1.1 404 Not Found\r\n"));
  // The failed delivery must end only its own request: the process has to outlive it, not merely
  // answer once more.
  EXPECT_TRUE(service.process().Running());
}

// Literal score texts, as real Redis never returns them (it rewrites scores as doubles).
TEST(ScoreParsingTest, LatencyLinesFromLiteralScores) {
  struct Case {
    std::string score;
    std::string line;     // the member's line in the mail, member "m<index>"
    std::string printed;  // the message on standard output; empty: none
  };
  // Scores are integer microseconds, divided by 1000 towards zero: 1999999 gives 1999 and -1500
  // gives -1. Text that is not a plain integer counts as 0, while one too large is held at the
  // 64-bit maximum, 9223372036854775807, hence 9223372036854775ms. Both failures also print a
  // message.
  const std::vector<Case> cases = {
      {"200000", "200ms", ""},
      {"1999999", "1999ms", ""},
      {"9223372036854775807", "9223372036854775ms", ""},
      {"-1500", "-1ms", ""},
      {"1200500", "1200ms", ""},
      {"1.5e+6", "0ms", "转换类型出错了. strconv.ParseInt: parsing \"1.5e+6\": invalid syntax"},
      {"99999999999999999999", "9223372036854775ms",
       "转换类型出错了. strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"250000.5", "0ms", "转换类型出错了. strconv.ParseInt: parsing \"250000.5\": invalid syntax"},
      {"inf", "0ms", "转换类型出错了. strconv.ParseInt: parsing \"inf\": invalid syntax"},
  };
  const std::string key = "duration:score-table:20190102";
  // The array header counts names and scores separately: nine cases make `*18`.
  std::string members = "*" + std::to_string(2 * cases.size()) + "\r\n";
  // Encodes a RESP bulk string, its length in bytes: `m0` becomes `$2\r\nm0\r\n`.
  auto bulk = [](const std::string& text) {
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    members += bulk("m" + std::to_string(i)) + bulk(cases[i].score);
  }
  // The SCAN reply is a pair: the next cursor and the keys found. Cursor `0` ends the scan after
  // this one key, so the report holds a single system.
  ScriptedRespPeer redis({
      {"SCAN", {ScriptedRespPeer::Action::Reply("*2\r\n" + bulk("0") + "*1\r\n" + bulk(key))}},
      {"ZREVRANGEBYSCORE", {ScriptedRespPeer::Action::Reply(members)}},
  });
  SmtpServer smtp;
  ReportService service({.redis_address = redis.address(), .smtp = &smtp});
  EXPECT_THAT(Exchange(service.port(), HttpRequest("GET", "/duration", {"day: 20190102"})),
              StartsWith(kOk));

  std::vector<ReceivedMail> mails = smtp.WaitForMessages(1);
  ASSERT_EQ(mails.size(), 1u);
  std::string body = "\n系统名称 : score-table\n";
  std::string printed;
  // Builds both expectations in the order of the scripted reply. The table is not sorted by score,
  // so this also requires the service to keep the order Redis gave.
  for (size_t i = 0; i < cases.size(); ++i) {
    body += "m" + std::to_string(i) + " , 耗时:" + cases[i].line + "\n";
    // Joined with no separator, so the four messages must stand directly one after another on
    // standard output, in member order and with no newline between them.
    printed += cases[i].printed;
  }
  EXPECT_EQ(mails[0].body, body);
  // Everything the visitor printed was on standard output before the mail went.
  EXPECT_THAT(service.process().Stdout(), HasSubstr(printed));
}

}  // namespace
}  // namespace testing_support
