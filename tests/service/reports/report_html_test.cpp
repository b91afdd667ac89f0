/*
 * Checks the HTML form of the reports against their plain-text form, and that names taken from
 * stored statistics cannot act as markup. The same sections go through the text writers and
 * through RenderReportHtml, and regular expressions pull table rows and image alt texts back out
 * of the page for comparison. Other tests cover which systems get a chart, how images are attached
 * or embedded, and whether a large day keeps within the size bound computed from the renderer's
 * constants.
 */
#include "service/report_html.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "platform/chart/bar_chart.hpp"
#include "platform/mail/mime.hpp"
#include "service/report_text.hpp"

namespace service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// U+FFFD, the Unicode replacement character, in its three UTF-8 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

// Member names a writer of the statistics could store, meant to break out of the page.
const platform::redis::MemberScores kHostile = {
    {"<script>alert(1)</script>", "900000"},
    {"\"><img src=x onerror=alert(2)>", "800000"},
    {"a\"b'c&d", "700000"},
    {"line\r\nbreak", "600000"},
    {"bad \xff\xfe bytes", "500000"},
    {"订单服务/查询", "400000"},
    {"&amp; already", "300000"},
};

TEST(HtmlEscapeTest, LeavesNothingThatMarkupOrAnAttributeCouldReadAsSyntax) {
  struct Case {
    std::string raw, want;
  };
  // Malformed UTF-8 is replaced byte by byte: the cut sequence e6 8e gives two replacements, and
  // so does the overlong c0 af. The bytes c2 85 are one well-formed control character and give
  // one. The string with a NUL needs its explicit length of 8, or the constructor would stop at
  // the NUL.
  for (const Case& c : {
           Case{"GET /orders", "GET /orders"},
           Case{"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
           Case{"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
           Case{"&amp;", "&amp;amp;"},
           Case{"line\r\nbreak", "line&#13;&#10;break"},
           Case{"tab\tstays", "tab\tstays"},
           Case{std::string("nul\0del\x7f", 8), "nul" + kReplacement + "del" + kReplacement},
           Case{"bad \xff\xfe", "bad " + kReplacement + kReplacement},
           Case{"cut \xe6\x8e", "cut " + kReplacement + kReplacement},
           Case{"overlong \xc0\xaf", "overlong " + kReplacement + kReplacement},
           Case{"c1 \xc2\x85", "c1 " + kReplacement},
           Case{"订单服务", "订单服务"},
           Case{"", ""},
       }) {
    EXPECT_EQ(HtmlEscape(c.raw), c.want) << c.raw;
  }
}

// The rows of the page's tables, in order: rank, member cell and value cell as written.
struct HtmlRow {
  std::string rank, member, value;
  bool operator==(const HtmlRow&) const = default;
};
std::vector<HtmlRow> TableRows(const std::string& html) {
  // The lazy groups end at the first closing tag, which keeps neighbouring rows apart. A dot does
  // not match a line break here, so a cell with a raw CR or LF would drop out of the result and
  // fail the comparison. Cells are returned still escaped.
  static const std::regex kRow(
      R"(<tr><td align="right">#(\d+)</td><td>(.*?)</td><td align="right">(.*?)</td></tr>)");
  std::vector<HtmlRow> rows;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kRow); it != std::sregex_iterator();
       ++it) {
    rows.push_back({(*it)[1].str(), (*it)[2].str(), (*it)[3].str()});
  }
  return rows;
}

// Uses the text report as the model for the page: its lines are parsed back into rank, member and
// value, escaped, and compared with the table rows found in the HTML.
TEST(ReportHtmlTest, TablesHoldTheTextsLinesInOrderAndNoNameUnescaped) {
  std::string text;
  (void)AppendDurationSection("duration:<b>shop</b>:20190102", kHostile, text);
  const platform::redis::MemberScores counts = {{"GET /a", "12"}, {"<i>b</i>", "3"}};
  AppendCounterSection("counter:order-service:20190102", counts, text);
  const std::vector<ReportSection> sections = {
      DurationSection("duration:<b>shop</b>:20190102", kHostile),
      CounterSection("counter:order-service:20190102", counts)};
  const platform::mail::HtmlAlternative page =
      RenderReportHtml("接口耗时情况20190102", sections, 20, ImageLinks::kContentId);

  // Every text line "<member> , <label><value>" is one table row, in the same order.
  std::vector<HtmlRow> want;
  size_t rank = 0;
  // Each text line, the last one included, has to end in a line break, because the next search
  // starts one past it.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // A member holding a line break spans two text lines: join them as the row has it.
    if (line == "line\r") {
      end = text.find('\n', at);
      line += "\n" + text.substr(at, end - at);
      at = end + 1;
    }
    if (line.empty()) continue;
    // A heading line opens a new system, so ranks start again at 1: the hostile members run from
    // #1 to #7, then the two counters are #1 and #2.
    if (line.starts_with("系统名称 : ")) {
      EXPECT_THAT(page.html, HasSubstr(">" + HtmlEscape(line) + "</h2>"));
      rank = 0;
      continue;
    }
    // Searching from the right keeps a " , " inside a member name with the member. For "GET /a , "
    // followed by label and value, the member is "GET /a" and the cell is what follows the three
    // separator characters.
    const size_t comma = line.rfind(" , ");
    want.push_back({std::to_string(++rank), HtmlEscape(line.substr(0, comma)),
                    HtmlEscape(line.substr(comma + 3))});
  }
  EXPECT_EQ(TableRows(page.html), want);
  // Equal lists could both be short, so the number of rows is checked against the input too: 7 + 2
  // = 9.
  ASSERT_EQ(want.size(), kHostile.size() + counts.size());

  for (const auto& [member, score] : kHostile) {
    // This name has nothing to escape and must appear as it is. Even "&amp; already" must not be
    // found raw, since its ampersand is escaped again to "&amp;amp; already".
    if (member != "订单服务/查询") {
      EXPECT_THAT(page.html, Not(HasSubstr(member)));
    }
  }
  for (const std::string raw : {"<script", "<img src=x", "<b>", "<i>", "\r", "\xff", "a\"b"}) {
    EXPECT_THAT(page.html, Not(HasSubstr(raw))) << raw;
  }
  EXPECT_THAT(page.html, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(page.html, Not(HasSubstr("<script")));
  EXPECT_THAT(page.html, Not(HasSubstr("<link")));
  EXPECT_THAT(page.html, Not(HasSubstr("http")));
}

// A section of `rows` members whose values fall from `peak`.
ReportSection Falling(const std::string& system, size_t rows, double peak) {
  ReportSection section{system, {}};
  for (size_t i = 0; i < rows; ++i) {
    const double value = peak - static_cast<double>(i);
    // The value is given both as the text to show and as a number. With peak 500 the rows are m0
    // 500, m1 499 and so on.
    section.rows.push_back(
        {"m" + std::to_string(i), "次数:", std::to_string(static_cast<long>(value)), value});
  }
  return section;
}

// The alt texts of the page's images, in order.
std::vector<std::string> AltTexts(const std::string& html) {
  // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
  // string, hence the `re` delimiter. Only images referring to an attachment by cid: match.
  static const std::regex kImg(R"re(<img src="cid:([^"]+)"[^>]* alt="([^"]*)")re");
  std::vector<std::string> alts;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kImg); it != std::sregex_iterator();
       ++it) {
    alts.push_back((*it)[2].str());
  }
  return alts;
}

TEST(ReportHtmlTest, ChartsGoToTheSystemsWithTheLargestValuesAndShowTheirTopEntries) {
  const std::vector<ReportSection> sections = {
      Falling("small", 3, 5),    Falling("largest", 40, 500), Falling("tiny", 2, 1),
      Falling("second", 4, 400), Falling("third", 1, 300),    ReportSection{"empty", {}}};
  struct Case {
    size_t max_charts;
    std::vector<std::string> charted;  // the alt texts' systems, in page order
  };
  // Charts are picked by value but stay in page order: a limit of 2 takes the peaks 500 and 400,
  // while a limit of 20 takes every section with rows, starting with "small". The empty section
  // never gets one.
  for (const Case& c :
       {Case{2, {"largest", "second"}}, Case{0, {}}, Case{3, {"largest", "second", "third"}},
        Case{20, {"small", "largest", "tiny", "second", "third"}}}) {
    const platform::mail::HtmlAlternative page =
        RenderReportHtml("t", sections, c.max_charts, ImageLinks::kContentId);
    const std::vector<std::string> alts = AltTexts(page.html);
    // An assertion that stops the test, because the loop below indexes the alt texts, the expected
    // names and the images together.
    ASSERT_EQ(alts.size(), c.charted.size()) << c.max_charts;
    ASSERT_EQ(page.images.size(), c.charted.size());
    for (size_t i = 0; i < alts.size(); ++i) {
      EXPECT_TRUE(alts[i].starts_with(c.charted[i] + ":")) << alts[i];
      EXPECT_TRUE(page.images[i].data.starts_with("\x89PNG"));
      EXPECT_THAT(page.html, HasSubstr("src=\"cid:" + page.images[i].content_id + "\""));
    }
    // Every system keeps its table.
    EXPECT_EQ(TableRows(page.html).size(), 3u + 40 + 2 + 4 + 1);
  }
  // The largest system's chart shows its first 15 entries with their numbers, no more.
  const std::string alt =
      AltTexts(RenderReportHtml("t", sections, 1, ImageLinks::kContentId).html)[0];
  // Values fall by one per row from 500, so entry 15 is m14 with 500 - 14 = 486. The semicolon
  // makes sure the whole number is matched and not just its beginning.
  EXPECT_THAT(alt, HasSubstr("#1 m0 500;"));
  EXPECT_THAT(alt, HasSubstr("#15 m14 486;"));
  EXPECT_THAT(alt, Not(HasSubstr("#16")));
}

TEST(ReportHtmlTest, DataUrisCarryTheChartsInsideThePage) {
  const platform::mail::HtmlAlternative page =
      RenderReportHtml("t", {Falling("a", 3, 9)}, 20, ImageLinks::kDataUri);
  EXPECT_TRUE(page.images.empty());
  // "iVBOR" is how the PNG signature begins in base64, so the image bytes themselves are in the
  // page.
  EXPECT_THAT(page.html, HasSubstr("<img src=\"data:image/png;base64,iVBOR"));
  EXPECT_THAT(page.html, Not(HasSubstr("cid:")));
}

// The 50 systems x 300 members day of the load bench: the page and its images stay within the
// stated bound. Prints the sizes and the time to render beside the text's.
TEST(ReportHtmlTest, AFullDayStaysWithinTheStatedSize) {
  std::string text;
  std::vector<ReportSection> sections;
  std::vector<platform::redis::MemberScores> days;
  for (int s = 0; s < 50; ++s) {
    platform::redis::MemberScores members;
    for (int m = 0; m < 300; ++m) {
      // Scores fall by 5000 per member and stay positive: the smallest is 2000000 - 299 * 5000 -
      // 49 = 504951.
      members.push_back(
          {"GET /api/v1/service-" + std::to_string(s) + "/resource/" + std::to_string(m) + "/订单",
           std::to_string(2000000 - m * 5000 - s)});
    }
    days.push_back(std::move(members));
  }
  // The text and the HTML model are built in separate loops over the same data, so that each is
  // timed alone.
  const auto build_start = std::chrono::steady_clock::now();
  for (int s = 0; s < 50; ++s) {
    (void)AppendDurationSection("duration:system-" + std::to_string(s) + ":20190102", days[s],
                                text);
  }
  const auto text_end = std::chrono::steady_clock::now();
  for (int s = 0; s < 50; ++s) {
    sections.push_back(DurationSection("duration:system-" + std::to_string(s) + ":20190102",
                                       days[static_cast<size_t>(s)]));
  }
  const platform::mail::HtmlAlternative page =
      RenderReportHtml("接口耗时情况20190102", sections, 20, ImageLinks::kContentId);
  const auto html_end = std::chrono::steady_clock::now();

  // The factor 6 is the worst growth of a single byte under escaping: a quote becomes the six
  // characters of "&quot;".
  size_t bound = kFrameBytes + 6 * std::string("接口耗时情况20190102").size();
  for (const ReportSection& section : sections) {
    bound += kSectionBytes + 6 * section.system.size();
    for (size_t i = 0; i < section.rows.size(); ++i) {
      const ReportRow& row = section.rows[i];
      bound += kRowBytes + 6 * (row.member.size() + row.label.size() + row.value.size());
      // The first kChartBars rows are counted a second time, since their names and numbers also go
      // into the chart's alt text.
      if (i < kChartBars) bound += 6 * (row.member.size() + row.value.size() + 8);
    }
  }
  EXPECT_LE(page.html.size(), bound);
  EXPECT_EQ(page.images.size(), 20u);
  size_t image_bytes = 0;
  for (const auto& image : page.images) {
    EXPECT_LE(image.data.size(), kMaxChartBytes);
    image_bytes += image.data.size();
  }
  const platform::mail::Message plain{
      .from = "f@x.com", .to = {"a@x.com"}, .subject = "s", .body = text};
  platform::mail::Message rich = plain;
  // The message holds a pointer to the page, so `page` has to outlive the encoding below.
  rich.html = &page;
  auto payload = [](const platform::mail::Message& message) {
    platform::mail::DataWriter writer(message, platform::base::TimePoint{},
                                      platform::base::LocalTimeZone());
    std::string out;
    std::string piece;
    // The piece is added in the loop's step, which also runs after the call that returns false, so
    // the last piece is not lost.
    for (bool more = true; more; out += piece) {
      piece.clear();
      more = writer.Next(piece, 1 << 16);
    }
    return out;
  };
  const auto mail_start = std::chrono::steady_clock::now();
  const size_t plain_bytes = payload(plain).size();
  const auto plain_end = std::chrono::steady_clock::now();
  const size_t rich_bytes = payload(rich).size();
  const auto rich_end = std::chrono::steady_clock::now();
  using ms = std::chrono::duration<double, std::milli>;
  // The times are only printed, never compared, so a slow machine does not fail the test.
  std::printf(
      "50 x 300 day: text mail %zu bytes (compose %.1f ms, encode %.1f ms); HTML mail %zu bytes "
      "(page %zu bytes, %zu charts %zu bytes; model and page %.1f ms, encode %.1f ms)\n",
      plain_bytes, ms(text_end - build_start).count(), ms(plain_end - mail_start).count(),
      rich_bytes, page.html.size(), page.images.size(), image_bytes,
      ms(html_end - text_end).count(), ms(rich_end - plain_end).count());
}

}  // namespace
}  // namespace service
