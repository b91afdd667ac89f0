// The HTML report mail and the report previews end to end: the real binary against a real
// redis-server and a real SMTP server; the mails read back by Python's email package and the
// HTML rendered by headless Chromium.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/chart/bar_chart.hpp"
#include "platform/mail/mime.hpp"
#include "redis_server.hpp"
#include "report_service.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"

namespace testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kDay[] = "20190102";
constexpr char kAdmin[] = "127.0.0.1:0";

// Two systems: one of plain names, one of names that try to break out of the page.
struct Member {
  std::string name;
  long micros;
};
const std::vector<Member> kOrders = {
    {"POST /orders", 1200500}, {"GET /items", 800000}, {"GET /orders", 350000}};
const std::vector<Member> kHostile = {{"<script>alert(1)</script>", 600000},
                                      {"订单服务/查询", 500000},
                                      {"a\"b'c&d", 400000},
                                      {"line\r\nbreak", 300000},
                                      {"bad \xff\xfe bytes", 250000}};

void Seed(RedisServer& redis) {
  std::vector<std::vector<std::string>> commands;
  for (const auto& [system, members] :
       {std::pair{"order-service", kOrders}, std::pair{"hostile", kHostile}}) {
    std::vector<std::string> zadd = {"ZADD", std::string("duration:") + system + ":" + kDay};
    std::vector<std::string> counts = {"ZADD", std::string("counter:") + system + ":" + kDay};
    for (const Member& m : members) {
      zadd.insert(zadd.end(), {std::to_string(m.micros), m.name});
      counts.insert(counts.end(), {std::to_string(m.micros / 1000), m.name});
    }
    commands.push_back(zadd);
    commands.push_back(counts);
  }
  redis.Pipeline(commands);
}

// What html_mail_check.py found in a mail, as its JSON text.
struct Check {
  std::string json;
  std::string html;  // the HTML part as decoded, cid: links as sent
  bool Has(const std::string& field, const std::string& value) const {
    return json.find("\"" + field + "\": " + value) != std::string::npos;
  }
  // The bars found in the screenshot, top to bottom: x, y, width, height.
  std::vector<std::array<int, 4>> Bars() const {
    std::vector<std::array<int, 4>> bars;
    const size_t at = json.find("\"bars\": [");
    if (at == std::string::npos) return bars;
    static const std::regex kBar(R"(\[(\d+), (\d+), (\d+), (\d+)\])");
    const std::string tail = json.substr(at + 9);
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), kBar);
         it != std::sregex_iterator(); ++it) {
      bars.push_back(
          {std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
    }
    return bars;
  }
};

Check RunCheck(const TempDir& dir, const ReceivedMail& html_mail, const ReceivedMail& plain_mail,
               bool screenshot) {
  const std::filesystem::path html_file = dir.path() / "html.eml";
  const std::filesystem::path plain_file = dir.path() / "plain.eml";
  std::ofstream(html_file, std::ios::binary) << html_mail.raw;
  std::ofstream(plain_file, std::ios::binary) << plain_mail.raw;
  Process::Options run;
  run.argv = {"/usr/bin/python3",
              std::string(MIRABELT_SOURCE_DIR) + "/tests/integration/reports/html_mail_check.py",
              "--html-mail",
              html_file.string(),
              "--plain-mail",
              plain_file.string(),
              "--out",
              (dir.path() / "out").string()};
  if (screenshot) run.argv.push_back("--screenshot");
  Process check(run);
  EXPECT_EQ(check.Wait(std::chrono::seconds(120)), 0) << check.Stderr();
  return {check.Stdout(), ReadFile(dir.path() / "out" / "raw.html")};
}

class HtmlMailTest : public ::testing::Test {
 protected:
  HtmlMailTest()
      : plain_({.redis_address = redis_.address(),
                .smtp = &smtp_,
                .env = {{"MIRABELT_ADMIN_ADDR", kAdmin}}}),
        html_({.redis_address = redis_.address(),
               .smtp = &smtp_,
               .env = {{"MIRABELT_MAIL_HTML", "on"}, {"MIRABELT_ADMIN_ADDR", kAdmin}}}) {
    Seed(redis_);
  }

  // Asks `service` for the report at `route` and returns the one mail it sent.
  ReceivedMail Mail(ReportService& service, const std::string& route) {
    const size_t seen = smtp_.WaitForMessages(0, std::chrono::milliseconds(0)).size();
    EXPECT_THAT(Exchange(service.port(), HttpRequest("GET", route, {std::string("day: ") + kDay})),
                StartsWith("HTTP/1.1 200 OK\r\n"));
    std::vector<ReceivedMail> all = smtp_.WaitForMessages(seen + 1);
    EXPECT_EQ(all.size(), seen + 1);
    return all.back();
  }

  RedisServer redis_;
  SmtpServer smtp_;
  ReportService plain_;
  ReportService html_;
  TempDir dir_;
};

// The text part is the plain mail's body byte for byte; the HTML part's charts are linked by
// Content-ID, carry alt texts with their numbers, and show as bars in a browser, scaled as the
// values are.
TEST_F(HtmlMailTest, TheTextPartIsThePlainMailAndTheChartsAreDrawn) {
  const ReceivedMail plain = Mail(plain_, "/duration");
  const ReceivedMail rich = Mail(html_, "/duration");
  EXPECT_EQ(rich.subject, plain.subject);
  EXPECT_EQ(rich.body, plain.body);
  const Check check = RunCheck(dir_, rich, plain, /*screenshot=*/true);
  SCOPED_TRACE(check.json);
  EXPECT_TRUE(check.Has("structure",
                        "[\"multipart/alternative\", \"text/plain\", "
                        "\"multipart/related\", \"text/html\", \"image/png\", "
                        "\"image/png\"]"));
  EXPECT_TRUE(check.Has("defects", "[]"));
  EXPECT_TRUE(check.Has("text_equal", "true"));
  EXPECT_TRUE(check.Has("raw_equal", "true"));
  EXPECT_TRUE(check.Has("text_transfer_encoding", "\"quoted-printable\""));
  EXPECT_THAT(check.json, Not(HasSubstr("\"linked\": false")));
  EXPECT_THAT(check.json,
              HasSubstr("POST /orders 1200ms; #2 GET /items 800ms; #3 GET /orders 350ms;"));
  // The alt texts as the parser read them: the names and the numbers of the bars.
  EXPECT_THAT(check.json, HasSubstr("\"alt\": \"hostile: #1 <script>alert(1)</script> 600ms; #2 "
                                    "订单服务/查询 500ms; #3 a\\\"b'c&d 400ms;"));

  // Two charts of 3 and 5 bars, one above the other, each scaled to its own largest value.
  const std::vector<std::array<int, 4>> bars = check.Bars();
  ASSERT_EQ(bars.size(), kOrders.size() + kHostile.size());
  auto widths = [](const std::vector<Member>& members) {
    std::vector<int> out;
    for (const Member& m : members) {
      out.push_back(static_cast<int>(std::round(static_cast<double>(m.micros / 1000) /
                                                static_cast<double>(members[0].micros / 1000) *
                                                platform::chart::kMaxBarLength)));
    }
    return out;
  };
  std::vector<int> seen;
  for (const auto& bar : bars) {
    seen.push_back(bar[2]);
    EXPECT_EQ(bar[0], bars[0][0]) << "every bar starts at the chart's bar column";
    EXPECT_EQ(bar[3], platform::chart::kBarHeight);
  }
  std::vector<int> orders_first = widths(kOrders);
  const std::vector<int> hostile = widths(kHostile);
  std::vector<int> hostile_first = hostile;
  hostile_first.insert(hostile_first.end(), orders_first.begin(), orders_first.end());
  orders_first.insert(orders_first.end(), hostile.begin(), hostile.end());
  // The systems come in the order the scan lists their keys.
  EXPECT_TRUE(seen == orders_first || seen == hostile_first) << ::testing::PrintToString(seen);
}

TEST_F(HtmlMailTest, AHostileMemberNameNeverReachesTheHtmlUnescaped) {
  for (const std::string route : {"/duration", "/counter"}) {
    SCOPED_TRACE(route);
    const ReceivedMail plain = Mail(plain_, route);
    const ReceivedMail rich = Mail(html_, route);
    const Check check = RunCheck(dir_, rich, plain, /*screenshot=*/false);
    EXPECT_TRUE(check.Has("text_equal", "true")) << check.json;
    ASSERT_THAT(check.html, HasSubstr("<table"));
    for (const Member& m : kHostile) {
      if (m.name != "订单服务/查询") {
        EXPECT_THAT(check.html, Not(HasSubstr(m.name)));
      }
    }
    for (const std::string raw : {"<script", "\r\nbreak", "\xff", "a\"b", "b'c"}) {
      EXPECT_THAT(check.html, Not(HasSubstr(raw))) << raw;
    }
    EXPECT_THAT(check.html, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_THAT(check.html, HasSubstr("a&quot;b&#39;c&amp;d"));
    EXPECT_THAT(check.html, HasSubstr("line&#13;&#10;break"));
    EXPECT_THAT(check.html, HasSubstr("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"));
    EXPECT_THAT(check.html, HasSubstr("订单服务/查询"));
  }
}

// A preview answers what the mail of the same report and day carries, and mails nothing.
TEST_F(HtmlMailTest, APreviewIsTheMailsBodyAndNeverMails) {
  for (const std::string report : {"duration", "counter"}) {
    SCOPED_TRACE(report);
    const ReceivedMail mail = Mail(plain_, "/" + report);
    const std::string answer =
        Exchange(plain_.admin_port(), HttpRequest("GET", "/reports/" + report + "?day=" + kDay));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    // Byte for byte: the mail carries the preview's body in its encoding.
    const std::string body = AnswerBody(answer);
    EXPECT_THAT(body, HasSubstr("bad \xff\xfe bytes"));
    EXPECT_EQ(platform::mail::EncodeQuotedPrintable(body),
              mail.raw.substr(mail.raw.find("\r\n\r\n") + 4));

    const std::string html = Exchange(
        html_.admin_port(), HttpRequest("GET", "/reports/" + report + "?day=" + std::string(kDay),
                                        {"Accept: text/html,application/xhtml+xml;q=0.9"}));
    EXPECT_THAT(html, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(html, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
    EXPECT_THAT(html, HasSubstr("<img src=\"data:image/png;base64,iVBOR"));
    EXPECT_THAT(html, HasSubstr("&lt;script&gt;"));
  }
  // A day that is not eight digits is refused with a line saying so.
  for (const std::string target :
       {"/reports/duration", "/reports/duration?day=", "/reports/duration?day=2019010",
        "/reports/counter?day=201901021", "/reports/counter?day=2019010x",
        "/reports/counter?day=2019*102", "/reports/counter?x=1&day=%32019010"}) {
    const std::string answer = Exchange(plain_.admin_port(), HttpRequest("GET", target));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 ")) << target;
    const std::string line = AnswerBody(answer);
    EXPECT_THAT(line, StartsWith("day: want eight digits YYYYMMDD")) << target;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_TRUE(line.ends_with("\n")) << line;
  }
  // No preview mailed: the next mail to arrive is the one asked for after them all.
  const size_t mails = smtp_.WaitForMessages(0, std::chrono::milliseconds(0)).size();
  const ReceivedMail marker = Mail(plain_, "/counter");
  EXPECT_EQ(smtp_.WaitForMessages(0, std::chrono::milliseconds(0)).size(), mails + 1);
  EXPECT_EQ(marker.subject, std::string("接口调用量") + kDay);
  // Counted as previews.
  const std::string metrics =
      AnswerBody(Exchange(plain_.admin_port(), HttpRequest("GET", "/metrics")));
  EXPECT_THAT(metrics, HasSubstr("mirabelt_reports_total{report=\"duration\",trigger=\"preview\","
                                 "result=\"sent\"} 1"));
  EXPECT_THAT(metrics, HasSubstr("mirabelt_reports_total{report=\"counter\",trigger=\"preview\","
                                 "result=\"sent\"} 1"));
}

TEST_F(HtmlMailTest, APreviewWithRedisDownAnswers503WithTheScanError) {
  redis_.Stop();
  const std::string answer =
      Exchange(plain_.admin_port(), HttpRequest("GET", "/reports/duration?day=20190102"));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(AnswerBody(answer), StartsWith("Scan 扫描key出错"));
  const std::string metrics =
      AnswerBody(Exchange(plain_.admin_port(), HttpRequest("GET", "/metrics")));
  EXPECT_THAT(metrics, HasSubstr("mirabelt_reports_total{report=\"duration\",trigger=\"preview\","
                                 "result=\"redis_error\"} 1"));
}

}  // namespace
}  // namespace testing_support
