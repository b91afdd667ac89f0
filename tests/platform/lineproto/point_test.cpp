/*
 * Checks how a measurement, tags, fields and an optional time become one line of line protocol,
 * and how batches of such lines are reused. MakePoint escapes, sorts and checks its input and
 * gives either a Point or an error text; a Point presents its line as pieces, where a
 * SharedTagValue's text is referenced and not copied. PointBatch applies the same rules and keeps
 * dropped points for reuse. The later tests therefore refill batches, reassign a shared value
 * while points hold it and move points, changes that could leave a piece with wrong bytes.
 */
#include "platform/lineproto/point.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace platform::lineproto {
namespace {

// The message of the worked example: one SERVER span, 151 bytes.
constexpr std::string_view kExampleMessage =
    R"([{"kind":"SERVER","name":"get","duration":1520,"localEndpoint":{"serviceName":"order-service"},"tags":{"http.method":"GET","http.path":"/api/orders"}}])";
// Each comma of the message is escaped, five in all, and so is the space in path. The tags come
// out as other, path, sysName, whatever order they were given in. The last 12 bytes are "
// value=1520i", which the Lines table cuts off to get the series key.
constexpr std::string_view kExampleLine =
    R"(api_info,other=[{"kind":"SERVER"\,"name":"get"\,"duration":1520\,"localEndpoint":{"serviceName":"order-service"}\,"tags":{"http.method":"GET"\,"http.path":"/api/orders"}}],path=GET\ /api/orders,sysName=order-service value=1520i)";

// A case's full line is series_key, a space and rest. The two are kept apart because
// series_key_size() has to match the first part as it stands after escaping.
struct LineCase {
  const char* name;
  std::string measurement;
  std::vector<Tag> tags;
  std::vector<Field> fields;
  std::optional<Time> time;
  std::string series_key;
  std::string rest;  // after the space: fields, and the time if any
};

TEST(MakePoint, Lines) {
  const SharedTagValue shared("a b,c=d\"e");
  // Sorting goes by bytes, not by alphabet: "Z" (0x5A) comes before the lowercase keys and the key
  // starting with 0xC3 after them. A quote is escaped in field keys and string values but not in
  // tags, and a tag whose value is empty vanishes along with its key.
  const std::vector<LineCase> cases = {
      {"worked example (shared message value)",
       "api_info",
       {{"sysName", "order-service"},
        {"path", "GET /api/orders"},
        {"other", SharedTagValue(kExampleMessage)}},
       {{"value", int64_t{1520}}},
       std::nullopt,
       std::string(kExampleLine.substr(0, kExampleLine.size() - 12)),
       "value=1520i"},
      {"worked example (raw message value)",
       "api_info",
       {{"other", kExampleMessage}, {"path", "GET /api/orders"}, {"sysName", "order-service"}},
       {{"value", int64_t{1520}}},
       std::nullopt,
       std::string(kExampleLine.substr(0, kExampleLine.size() - 12)),
       "value=1520i"},
      {"measurement comma and space escaped, unless already",
       "my m,x\\,y\\ z",
       {},
       {{"f", int64_t{1}}},
       std::nullopt,
       "my\\ m\\,x\\,y\\ z",
       "f=1i"},
      {"tag key and value: comma, space, equals escaped",
       "m",
       {{"k k,=", "a,b c=d"}},
       {{"f", int64_t{1}}},
       std::nullopt,
       "m,k\\ k\\,\\==a\\,b\\ c\\=d",
       "f=1i"},
      {"tag value: newline, quote, backslash, tab, CR, non-ASCII copied",
       "m",
       {{"t", "a\nb\"c\\d\te\rf\xE4\xB8\xAD"}},
       {{"f", int64_t{1}}},
       std::nullopt,
       "m,t=a\nb\"c\\d\te\rf\xE4\xB8\xAD",
       "f=1i"},
      {"shared value is escaped like a raw one",
       "m",
       {{"t", shared}},
       {{"f", int64_t{1}}},
       std::nullopt,
       "m,t=a\\ b\\,c\\=d\"e",
       "f=1i"},
      {"field key: comma, quote, space, equals escaped",
       "m",
       {},
       {{"a \"b\",=", int64_t{1}}},
       std::nullopt,
       "m",
       "a\\ \\\"b\\\"\\,\\==1i"},
      {"tags sorted by key bytes, empty values left out",
       "api_info",
       {{"sysName", ""}, {"path", "/x"}, {"other", "o"}, {"Z", "z"}, {"\xC3\xA9", "e"}},
       {{"value", int64_t{7}}},
       std::nullopt,
       "api_info,Z=z,other=o,path=/x,\xC3\xA9=e",
       "value=7i"},
      {"empty sysName: tag part ends after path",
       "api_info",
       {{"other", "o"}, {"path", "p"}, {"sysName", ""}},
       {{"value", int64_t{0}}},
       std::nullopt,
       "api_info,other=o,path=p",
       "value=0i"},
      {"all tags empty",
       "api_info",
       {{"other", ""}, {"path", SharedTagValue("")}},
       {{"value", int64_t{1}}},
       std::nullopt,
       "api_info",
       "value=1i"},
      {"later duplicate wins",
       "m",
       {{"t", "1"}, {"t", "2"}},
       {{"f", int64_t{1}}, {"f", int64_t{2}}},
       std::nullopt,
       "m,t=2",
       "f=2i"},
      {"negative integer", "m", {}, {{"value", int64_t{-5}}}, std::nullopt, "m", "value=-5i"},
      {"extreme integers",
       "m",
       {},
       {{"a", std::numeric_limits<int64_t>::min()}, {"b", std::numeric_limits<int64_t>::max()}},
       std::nullopt,
       "m",
       "a=-9223372036854775808i,b=9223372036854775807i"},
      {"fields sorted; float, bool and string values",
       "m",
       {},
       {{"s", std::string_view("x\"y\\z")}, {"b", true}, {"f", 1.5}, {"c", false}},
       std::nullopt,
       "m",
       "b=true,c=false,f=1.5,s=\"x\\\"y\\\\z\""},
      {"time in nanoseconds",
       "m",
       {},
       {{"f", int64_t{1}}},
       Time(std::chrono::nanoseconds(1'234'567'890'123)),
       "m",
       "f=1i 1234567890123"},
  };
  for (const LineCase& c : cases) {
    Result<Point> point = MakePoint(c.measurement, c.tags, c.fields, c.time);
    ASSERT_TRUE(point.ok()) << c.name << ": " << point.error().text;
    const std::string line = c.series_key + " " + c.rest;
    EXPECT_EQ(point->Line(), line) << c.name;
    EXPECT_EQ(point->series_key_size(), c.series_key.size()) << c.name;
    EXPECT_EQ(point->SeriesKey(), c.series_key) << c.name;
    // line_size() leaves the time out, so its part is taken off here, from the last space to the
    // end. For "m f=1i 1234567890123" that is 20 - 6 = 14 bytes, leaving a line_size() of 6.
    size_t time_size = c.time ? line.size() - line.rfind(' ') : 0;
    EXPECT_EQ(point->line_size(), line.size() - time_size) << c.name;
  }
}

TEST(MakePoint, WorkedExampleIs227Bytes) {
  ASSERT_EQ(kExampleMessage.size(), 151u);
  const Tag tags[] = {{"other", SharedTagValue(kExampleMessage)},
                      {"path", "GET /api/orders"},
                      {"sysName", "order-service"}};
  const Field fields[] = {{"value", int64_t{1520}}};
  Result<Point> point = MakePoint("api_info", tags, fields);
  ASSERT_TRUE(point.ok());
  // The series key is 8 for api_info, 7 + 156 for other (151 and five backslashes), 6 + 16 for
  // path and 9 + 13 for sysName, 215 together; " value=1520i" adds 12.
  EXPECT_EQ(point->line_size(), 227u);
  // The shared value is referenced, not copied: its bytes are one piece of the line.
  const std::string_view escaped = tags[0].value.shared()->escaped();
  bool referenced = false;
  for (size_t i = 0; i < point->piece_count(); ++i) {
    // Compares addresses and not text: a copy would read the same but start elsewhere.
    referenced |= point->piece(i).data() == escaped.data();
  }
  EXPECT_TRUE(referenced);
}

// A point "api_info,other=<padding>" whose series key is `size` bytes after escaping; `commas`
// of the padding's bytes are commas (each escaped to two bytes).
Result<Point> ApiInfoWithSeriesKey(size_t size, size_t commas) {
  // Each comma takes two bytes in the line. For size 65527 and 100 commas: 65527 - 15 - 200 =
  // 65312 letters, plus the commas escaped to 200 bytes, plus the 15 of the prefix. size must be
  // at least 15 + 2 * commas, or the unsigned subtraction wraps.
  const std::string prefix = "api_info,other=";
  std::string padding(size - prefix.size() - 2 * commas, 'a');
  padding.append(commas, ',');
  const Tag tags[] = {{"other", SharedTagValue(padding)}};
  const Field fields[] = {{"value", int64_t{1}}};
  return MakePoint("api_info", tags, fields);
}

TEST(MakePoint, MaxKeyLength) {
  struct Case {
    size_t series_key;
    size_t commas;
    std::optional<std::string> error;
  };
  // The checked length is the series key plus 4 plus the longest field key. With "value" that adds
  // 9, so 65526 gives 65535 and passes, while 65527 gives 65536 and fails.
  const Case cases[] = {
      {65526, 0, std::nullopt},
      {65527, 0, "max key length exceeded: 65536 > 65535"},
      {65526, 100, std::nullopt},
      {65527, 100, "max key length exceeded: 65536 > 65535"},  // escaping counts
      {70000, 0, "max key length exceeded: 70009 > 65535"},
  };
  for (const Case& c : cases) {
    Result<Point> point = ApiInfoWithSeriesKey(c.series_key, c.commas);
    if (!c.error) {
      ASSERT_TRUE(point.ok()) << c.series_key << ": " << point.error().text;
      EXPECT_EQ(point->series_key_size(), c.series_key);
    } else {
      ASSERT_FALSE(point.ok()) << c.series_key;
      EXPECT_EQ(point.error().text, *c.error);
    }
  }
  // The longest field key decides.
  const std::string value(65520, 'x');
  const Tag tags[] = {{"t", value}};
  // The series key is 4 + 65520 = 65524 bytes. With the one-letter field alone it would pass at
  // 65529; the 11-letter one makes it 65524 + 4 + 11 = 65539.
  const Field fields[] = {{"a", int64_t{1}}, {"bbbbbbbbbbb", int64_t{1}}};
  Result<Point> point = MakePoint("m", tags, fields);
  ASSERT_FALSE(point.ok());
  EXPECT_EQ(point.error().text, "max key length exceeded: 65539 > 65535");
}

TEST(MakePoint, OtherRefusals) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::optional<Time> time;
    std::string error;
  };
  // NaN and infinity have no form in line protocol, so they are refused. The largest int64 is
  // 9223372036854775807, one above the last time allowed.
  const std::vector<Case> cases = {
      {"no fields", {}, std::nullopt, "Point without fields is unsupported"},
      {"empty field key", {{"", int64_t{1}}}, std::nullopt, "all fields must have non-empty names"},
      {"NaN", {{"f", std::nan("")}}, std::nullopt, "invalid number"},
      {"infinity", {{"f", HUGE_VAL}}, std::nullopt, "invalid number"},
      {"time out of range",
       {{"f", int64_t{1}}},
       Time(std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())),
       "time outside range -9223372036854775806 - 9223372036854775806"},
  };
  for (const Case& c : cases) {
    Result<Point> point = MakePoint("m", {}, c.fields, c.time);
    ASSERT_FALSE(point.ok()) << c.name;
    EXPECT_EQ(point.error().text, c.error) << c.name;
  }
}

// A batch cleared and refilled reuses the points it dropped: every refill must read exactly as
// freshly made points, whatever the earlier points were (longer, shorter, with shared values).
TEST(PointBatch, RefilledBatchHoldsOnlyItsNewPoints) {
  PointBatch batch = std::move(*PointBatch::Make({}));
  // One value serves all points and is reassigned while earlier points of the batch still hold it,
  // so each point must keep the text it was added with.
  SharedTagValue other;
  // The sizes go from long to short and back, so a reused point that kept old bytes or lengths
  // would show. The empty text of the last round drops both tags and leaves "api_info value=0i".
  const std::vector<std::vector<std::string>> rounds = {
      {std::string(700, 'a'), "b"}, {"c"}, {"d,e", std::string(90, 'f'), "g h"}, {""}};
  for (const std::vector<std::string>& round : rounds) {
    batch.Clear();
    std::vector<std::string> expected;
    for (const std::string& text : round) {
      other.Assign(text);
      const Tag tags[] = {{"other", other}, {"path", text}};
      const Field fields[] = {{"value", int64_t(text.size())}};
      ASSERT_EQ(batch.AddPoint("api_info", tags, fields), std::nullopt);
      expected.push_back(MakePoint("api_info", tags, fields)->Line());
    }
    std::vector<std::string> got;
    // Read only when the round is complete: a point spoiled by a later Assign or AddPoint would go
    // unnoticed if it were read at once.
    for (const Point& point : batch.points()) got.push_back(point.Line());
    EXPECT_EQ(got, expected);
  }
}

TEST(PointBatch, RefusedAndRemovedPointsLeaveTheBatchAsItWas) {
  PointBatch batch = std::move(*PointBatch::Make({}));
  const Field fields[] = {{"value", int64_t{1}}};
  const Tag small[] = {{"t", "x"}};
  ASSERT_EQ(batch.AddPoint("m", small, fields), std::nullopt);
  const std::string too_long(70000, 'y');
  const Tag big[] = {{"t", too_long}};
  MaybeError refused = batch.AddPoint("m", big, fields);
  ASSERT_TRUE(!refused.ok());
  // 70013 is 4 + 70000 for the series key, 4 more, and 5 for the field key "value".
  EXPECT_EQ(refused->text, "max key length exceeded: 70013 > 65535");
  ASSERT_EQ(batch.points().size(), 1u);
  ASSERT_EQ(batch.AddPoint("n", small, fields), std::nullopt);
  batch.RemoveLast();
  ASSERT_EQ(batch.AddPoint("o", small, fields), std::nullopt);
  ASSERT_EQ(batch.points().size(), 2u);
  EXPECT_EQ(batch.points()[0].Line(), "m,t=x value=1i");
  EXPECT_EQ(batch.points()[1].Line(), "o,t=x value=1i");
}

// A value reassigned while points still hold it must not change under them.
TEST(SharedTagValue, AssignLeavesPointsThatHoldTheOldTextAlone) {
  SharedTagValue value("old text");
  const Field fields[] = {{"f", int64_t{1}}};
  PointBatch batch = std::move(*PointBatch::Make({}));
  std::optional<Point> copy;
  {
    // The scope ends the tags' own hold on value, so at the Assign below the batch's point and
    // copy are what still needs the old text.
    const Tag tags[] = {{"t", value}};
    ASSERT_EQ(batch.AddPoint("m", tags, fields), std::nullopt);
    copy = *MakePoint("m", tags, fields);
  }
  value.Assign("new,text");
  EXPECT_EQ(value.escaped(), "new\\,text");
  EXPECT_EQ(batch.points()[0].Line(), "m,t=old\\ text f=1i");
  EXPECT_EQ(copy->Line(), "m,t=old\\ text f=1i");
  batch.Clear();
  copy.reset();
  value.Assign("newer");
  EXPECT_EQ(value.escaped(), "newer");
}

// Pieces are found again after a move, also when the point's own bytes move with it.
TEST(Point, MovedPointsKeepTheirLineAndNewline) {
  const SharedTagValue shared("s");
  const Tag tags[] = {{"a", shared}};
  const Field fields[] = {{"f", int64_t{1}}};
  // The first point has no shared piece, so its short line lies wholly in its own bytes; the
  // second refers to a shared text as well.
  for (Point original : {*MakePoint("m", {}, fields), *MakePoint("m", tags, fields)}) {
    const std::string line = original.Line();
    Point moved = std::move(original);
    EXPECT_EQ(moved.Line(), line);
    std::string_view last = moved.piece(moved.piece_count() - 1);
    // Reads one byte past the view on purpose: a point keeps a newline right behind its last
    // piece, not counted in the piece's size, and the move has to bring it along.
    EXPECT_EQ(last.data()[last.size()], '\n') << line;
  }
}

}  // namespace
}  // namespace platform::lineproto
