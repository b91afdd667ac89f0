/*
 * Checks the text of the report mails piece by piece: the system name taken from a Redis key, the
 * score read as an integer, and the two kinds of section built from them. A section starts with a
 * header naming the system and adds one line per member to a string the caller passes in. The
 * duration section parses its scores and returns messages about those it cannot read, while the
 * counter section copies the score text without parsing it.
 */
#include "service/report_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace service {
namespace {

// The bounds of the score type, which an out-of-range score is clamped to.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The name runs from the first colon to the next one, or to the end of the key. A system name that
// holds a colon itself is therefore cut: "duration:a:b:20190102" gives "a". An empty second field
// gives an empty name, unlike a key without a colon, which is returned whole.
TEST(SystemNameTest, IsTheSecondFieldOfTheKey) {
  struct Case {
    std::string key, name;
  };
  for (const Case& c : {
           Case{"duration:order-service:20190102", "order-service"},
           Case{"duration:a:b:20190102", "a"},
           Case{"duration::20190102", ""},
           Case{"counter:user-service", "user-service"},
           Case{"counter:", ""},
           Case{":x:y", "x"},
           // No second field: the whole key.
           Case{"duration20190102", "duration20190102"},
           Case{"", ""},
       }) {
    EXPECT_EQ(SystemName(c.key), c.name) << c.key;
  }
}

// A value comes back even with an error: 0 for bad syntax, the nearest bound for a number out of
// range. A sign and leading zeros are accepted, but spaces, underscores, fractions, exponents and
// hex prefixes are not.
TEST(ParseScoreTest, ReadsAsGoParseIntDoes) {
  // The argument already includes the quotation marks and the escapes within them, as the message
  // must show them: a quote as \" and a line feed as \n.
  auto syntax = [](const std::string& quoted) {
    return "strconv.ParseInt: parsing " + quoted + ": invalid syntax";
  };
  auto range = [](const std::string& quoted) {
    return "strconv.ParseInt: parsing " + quoted + ": value out of range";
  };
  struct Case {
    std::string text;
    int64_t value;
    std::string error;  // empty: none
  };
  for (const Case& c : {
           Case{"200000", 200000, ""},
           Case{"1999999", 1999999, ""},
           Case{"9223372036854775807", kMax, ""},
           Case{"-9223372036854775808", kMin, ""},
           Case{"-1500", -1500, ""},
           Case{"+12", 12, ""},
           Case{"-0", 0, ""},
           Case{"007", 7, ""},
           Case{"1.5e+6", 0, syntax("\"1.5e+6\"")},
           Case{"250000.5", 0, syntax("\"250000.5\"")},
           Case{"", 0, syntax("\"\"")},
           Case{"+", 0, syntax("\"+\"")},
           Case{"-", 0, syntax("\"-\"")},
           Case{" 12", 0, syntax("\" 12\"")},
           Case{"12 ", 0, syntax("\"12 \"")},
           Case{"1_000", 0, syntax("\"1_000\"")},
           Case{"0x10", 0, syntax("\"0x10\"")},
           Case{"inf", 0, syntax("\"inf\"")},
           Case{"--1", 0, syntax("\"--1\"")},
           Case{"a\"b\n", 0, syntax("\"a\\\"b\\n\"")},
           Case{"99999999999999999999", kMax, range("\"99999999999999999999\"")},
           Case{"9223372036854775808", kMax, range("\"9223372036854775808\"")},
           Case{"-9223372036854775809", kMin, range("\"-9223372036854775809\"")},
           Case{"18446744073709551615", kMax, range("\"18446744073709551615\"")},
           Case{"-18446744073709551616", kMin, range("\"-18446744073709551616\"")},
           // Go stops at the overflow, before it sees the stray characters.
           Case{"99999999999999999999.5", kMax, range("\"99999999999999999999.5\"")},
           Case{"1.99999999999999999999", 0, syntax("\"1.99999999999999999999\"")},
       }) {
    const ParsedScore got = ParseScore(c.text);
    EXPECT_EQ(got.value, c.value) << c.text;
    // A missing error reads as an empty string, which is how the table marks success.
    EXPECT_EQ(got.error.value_or(""), c.error) << c.text;
  }
}

// Scores are divided by 1000 and truncated toward zero: 1999999 gives 1999ms and -1500 gives -1ms.
// A score that does not parse still gets its line, with the value ParseScore falls back to: 0ms
// for "250000.5", 9223372036854775ms for one that is too large.
TEST(DurationSectionTest, WritesMillisecondsAndReportsScoresThatAreNoIntegers) {
  struct Case {
    std::string name, key;
    platform::redis::MemberScores durations;
    std::string text, printed;
  };
  for (const Case& c : {
           Case{
               "worked example, first key",
               "duration:order-service:20190102",
               {{"GET /orders", "350000"}, {"POST /orders", "1200500"}},
               "\n系统名称 : order-service\nGET /orders , 耗时:350ms\nPOST /orders , 耗时:1200ms\n",
               ""},
           Case{"worked example, second key",
                "duration:user-service:20190102",
                {{"GET /users/login", "250000.5"}},
                "\n系统名称 : user-service\nGET /users/login , 耗时:0ms\n",
                "转换类型出错了. strconv.ParseInt: parsing \"250000.5\": invalid syntax"},
           Case{"truncation toward zero and the bounds",
                "duration:s:1",
                {{"a", "200000"},
                 {"b", "1999999"},
                 {"c", "1999"},
                 {"d", "-1500"},
                 {"e", "9223372036854775807"},
                 {"f", "-9223372036854775808"}},
                "\n系统名称 : s\na , 耗时:200ms\nb , 耗时:1999ms\nc , 耗时:1ms\nd , 耗时:-1ms\n"
                "e , 耗时:9223372036854775ms\nf , 耗时:-9223372036854775ms\n",
                ""},
           Case{"two bad scores: both messages, back to back",
                "duration:s:1",
                {{"x", "1.5e+6"}, {"y", "99999999999999999999"}},
                "\n系统名称 : s\nx , 耗时:0ms\ny , 耗时:9223372036854775ms\n",
                "转换类型出错了. strconv.ParseInt: parsing \"1.5e+6\": invalid syntax"
                "转换类型出错了. strconv.ParseInt: parsing \"99999999999999999999\": value out of "
                "range"},
           Case{"empty map: the header alone", "duration::20190102", {}, "\n系统名称 : \n", ""},
           Case{"members copied unchanged",
                "duration:订单:20190102",
                {{" GET /a:b 查询 ", "300000"}},
                "\n系统名称 : 订单\n GET /a:b 查询  , 耗时:300ms\n",
                ""},
           Case{"key without a colon",
                "duration20190102",
                {},
                "\n系统名称 : duration20190102\n",
                ""},
       }) {
    // Text that is already there must survive, because sections of several keys can be added to
    // one string.
    std::string info = "before";
    // The returned messages follow each other without a separator or line feed and are empty when
    // every score was read. They are kept out of the report text itself.
    const std::string printed = AppendDurationSection(c.key, c.durations, info);
    EXPECT_EQ(info, "before" + c.text) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
  }
}

// Scores such as "12.5" or "1.5e+6", which the duration section would reject, appear here exactly
// as given, so there is no error to return.
TEST(CounterSectionTest, CopiesTheScoreText) {
  struct Case {
    std::string name, key;
    platform::redis::MemberScores counts;
    std::string text;
  };
  for (const Case& c : {
           Case{"worked example",
                "counter:order-service:20190102",
                {{"GET /orders", "5120"}},
                "\n系统名称 : order-service\nGET /orders , 次数:5120\n"},
           Case{"scores not parsed",
                "counter:a:b:20190102",
                {{"x", "12"}, {"y", "12.5"}, {"z", "1.5e+6"}},
                "\n系统名称 : a\nx , 次数:12\ny , 次数:12.5\nz , 次数:1.5e+6\n"},
           Case{"empty map", "counter:s:1", {}, "\n系统名称 : s\n"},
       }) {
    std::string info = "before";
    AppendCounterSection(c.key, c.counts, info);
    EXPECT_EQ(info, "before" + c.text) << c.name;
  }
}

}  // namespace
}  // namespace service
