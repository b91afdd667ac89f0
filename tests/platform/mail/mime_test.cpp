#include "platform/mail/mime.hpp"

#include <gtest/gtest.h>

#include "fake_time.hpp"

namespace platform::mail {
namespace {

using namespace std::chrono_literals;

// Shared by the header value, quoted-printable and dot-stuffing suites, which all map one string
// to another.
struct TextCase {
  std::string name;
  std::string input;
  std::string want;
};

// GoogleTest finds PrintTo through the argument's namespace. Without it a failing case would be
// shown as the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within a suite, so the same holds for the name of a new case.
std::string PrintName(const testing::TestParamInfo<TextCase>& info) { return info.param.name; }

class HeaderValueTest : public testing::TestWithParam<TextCase> {};

TEST_P(HeaderValueTest, Encodes) {
  EXPECT_EQ(EncodeHeaderValue(GetParam().input), GetParam().want);
}

// Each character is three UTF-8 bytes, and each byte becomes =XX. The 63 characters fill one word
// exactly: with the 12 of "=?UTF-8?q?" and "?=" they make 75, the longest encoded word RFC 2047
// permits.
const std::string kSevenHan = "接口耗时情况统";  // 7 x 9 = 63 encoded characters

// Plain ASCII and tabs pass unchanged; one control or non-ASCII byte puts the whole value into
// encoded words, where a blank becomes _ and the characters _ ? = become triplets. In
// CharacterNeverSplit, "ab" and seven characters need 2 + 63 = 65, so the seventh moves to a
// second word. In the overlong case, "ab" and six characters take 56, two loose bytes reach 62,
// and the third would make 65. The literal "\x80" is kept apart from "20190102" because a hex
// escape would swallow the digits after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderValueTest,
    testing::Values(
        TextCase{"LatencySubject", "接口耗时情况20190102",
                 "=?UTF-8?q?=E6=8E=A5=E5=8F=A3=E8=80=97=E6=97=B6=E6=83=85=E5=86=B520190102?="},
        TextCase{"CountSubject", "接口调用量20190102",
                 "=?UTF-8?q?=E6=8E=A5=E5=8F=A3=E8=B0=83=E7=94=A8=E9=87=8F20190102?="},
        TextCase{"PlainAsciiStays", "reports@example.com", "reports@example.com"},
        TextCase{"TabStays", "a\tb", "a\tb"},
        TextCase{"Specials", "é x_y?=", "=?UTF-8?q?=C3=A9_x=5Fy=3F=3D?="},
        TextCase{"ControlByteEncoded", "a\nb", "=?UTF-8?q?a=0Ab?="},
        TextCase{"WordFullAt63", kSevenHan,
                 "=?UTF-8?q?=E6=8E=A5=E5=8F=A3=E8=80=97=E6=97=B6=E6=83=85=E5=86=B5=E7=BB=9F?="},
        TextCase{"NextCharacterOpensNewWord", kSevenHan + "况",
                 "=?UTF-8?q?=E6=8E=A5=E5=8F=A3=E8=80=97=E6=97=B6=E6=83=85=E5=86=B5=E7=BB=9F?= "
                 "=?UTF-8?q?=E5=86=B5?="},
        TextCase{"CharacterNeverSplit", "ab" + kSevenHan,
                 "=?UTF-8?q?ab=E6=8E=A5=E5=8F=A3=E8=80=97=E6=97=B6=E6=83=85=E5=86=B5?= "
                 "=?UTF-8?q?=E7=BB=9F?="},
        // A day that is not UTF-8: its bytes go out as they are, in words that stay valid.
        TextCase{"TruncatedCharacterAtEnd", "接口调用量\xE6\x8E",
                 "=?UTF-8?q?=E6=8E=A5=E5=8F=A3=E8=B0=83=E7=94=A8=E9=87=8F=E6=8E?="},
        TextCase{"StrayContinuationByte",
                 "\x80"
                 "20190102",
                 "=?UTF-8?q?=8020190102?="},
        TextCase{"BrokenLeadThenCharacter", "\xE6接", "=?UTF-8?q?=E6=E6=8E=A5?="},
        TextCase{"Latin1Byte", "20190102\xE9", "=?UTF-8?q?20190102=E9?="},
        TextCase{"ControlAndSpecialsInDay", "接\r\n?= x", "=?UTF-8?q?=E6=8E=A5=0D=0A=3F=3D_x?="},
        // Malformed sequences (an overlong form, an encoded surrogate) are single bytes, so a
        // word may end between them; a well-formed character never splits.
        TextCase{"OverlongSplitsByteByByte", "ab" + kSevenHan.substr(0, 18) + "\xE0\x80\x80",
                 "=?UTF-8?q?ab=E6=8E=A5=E5=8F=A3=E8=80=97=E6=97=B6=E6=83=85=E5=86=B5=E0=80?= "
                 "=?UTF-8?q?=80?="},
        TextCase{"SurrogateSplitsByteByByte", "ab" + kSevenHan.substr(0, 18) + "\xED\xA0\x80",
                 "=?UTF-8?q?ab=E6=8E=A5=E5=8F=A3=E8=80=97=E6=97=B6=E6=83=85=E5=86=B5=ED=A0?= "
                 "=?UTF-8?q?=80?="}),
    PrintName);

// The values are joined with a comma and a blank; want is the complete field, its closing CRLF
// included.
struct FoldCase {
  std::string name;
  std::string field;
  std::vector<std::string> values;
  std::string want;
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class FoldTest : public testing::TestWithParam<FoldCase> {};

TEST_P(FoldTest, Folds) {
  EXPECT_EQ(FoldHeaderField(GetParam().field, GetParam().values), GetParam().want);
}

// After "To: ", three of these with their separators take 67 characters and a fourth ends at 86,
// so the line fills up inside the fourth address.
const std::string kAddr20 = "abcdefghij@exam.com";  // 19 characters

// Within a value a fold goes in front of a blank, which then opens the continuation line, so
// unfolding gives the value back. In the last case "Subject: ", the 60 letters and " bb" take 9 +
// 60 + 3 = 72 characters; the 20 letters would end at 93, so they move down. Between values the
// comma stays ahead of the break. An empty list leaves "To:" without a blank after the colon.
INSTANTIATE_TEST_SUITE_P(
    Cases, FoldTest,
    testing::Values(
        // 83 characters on one line: a single encoded word is never broken.
        FoldCase{"LatencySubject",
                 "Subject",
                 {EncodeHeaderValue("接口耗时情况20190102")},
                 "Subject: =?UTF-8?q?=E6=8E=A5=E5=8F=A3=E8=80=97=E6=97=B6=E6=83=85=E5=86="
                 "B520190102?=\r\n"},
        FoldCase{"CountSubject",
                 "Subject",
                 {EncodeHeaderValue("接口调用量20190102")},
                 "Subject: =?UTF-8?q?=E6=8E=A5=E5=8F=A3=E8=B0=83=E7=94=A8=E9=87=8F20190102?=\r\n"},
        FoldCase{"TwoRecipients", "To", {"a@x.com", "b@y.com"}, "To: a@x.com, b@y.com\r\n"},
        FoldCase{
            "DuplicateRecipientKept", "To", {"a@x.com", "a@x.com"}, "To: a@x.com, a@x.com\r\n"},
        FoldCase{"NoRecipients", "To", {}, "To:\r\n"},
        // The fourth address overruns the budget whole; the fifth starts a continuation line.
        FoldCase{"RecipientsFold",
                 "To",
                 {kAddr20, kAddr20, kAddr20, kAddr20, kAddr20},
                 "To: " + kAddr20 + ", " + kAddr20 + ", " + kAddr20 + ", " + kAddr20 + ",\r\n " +
                     kAddr20 + "\r\n"},
        FoldCase{"LongSubjectBreaksAtBlank",
                 "Subject",
                 {EncodeHeaderValue(kSevenHan + "况")},
                 "Subject: =?UTF-8?q?=E6=8E=A5=E5=8F=A3=E8=80=97=E6=97=B6=E6=83=85=E5=86=B5=E7=BB="
                 "9F?=\r\n =?UTF-8?q?=E5=86=B5?=\r\n"},
        FoldCase{"BreaksAtLastBlankThatFits",
                 "Subject",
                 {std::string(60, 'a') + " bb " + std::string(20, 'c')},
                 "Subject: " + std::string(60, 'a') + " bb\r\n " + std::string(20, 'c') + "\r\n"}),
    [](const testing::TestParamInfo<FoldCase>& info) { return info.param.name; });

class QuotedPrintableTest : public testing::TestWithParam<TextCase> {};

TEST_P(QuotedPrintableTest, Encodes) {
  EXPECT_EQ(EncodeQuotedPrintable(GetParam().input), GetParam().want);
}

// A line holds at most 76 characters, counting the = of a soft break: 80 letters split into 75 and
// 5. After 74 letters a triplet would end at 77, so it moves down whole. A soft break may fall
// between the triplets of one character, unlike a break between header words: in LongChineseLine
// 25 triplets fill 75 places and the last two follow. Only the blank or tab right before a break
// or the end of the text is encoded. CR, LF and CRLF each count as one break.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedPrintableTest,
    testing::Values(
        TextCase{"Empty", "", ""},
        TextCase{"WorkedExample", "\n系统名称 : order-service\nGET /orders , 耗时:350ms\n",
                 "\r\n=E7=B3=BB=E7=BB=9F=E5=90=8D=E7=A7=B0 : order-service\r\n"
                 "GET /orders , =E8=80=97=E6=97=B6:350ms\r\n"},
        TextCase{"LeadingDotUntouched", ".start\n", ".start\r\n"},
        TextCase{"BlankBeforeBreak", "系统名称 : \nx",
                 "=E7=B3=BB=E7=BB=9F=E5=90=8D=E7=A7=B0 :=20\r\nx"},
        TextCase{"OnlyLastBlankEncoded", "a  \n", "a =20\r\n"},
        TextCase{"BlankAtEnd", "a ", "a=20"}, TextCase{"TabAtEnd", "a\t", "a=09"},
        TextCase{"InnerTabStays", "a\tb", "a\tb"},
        TextCase{"LineEndsNormalised", "a\rb\r\nc\nd", "a\r\nb\r\nc\r\nd"},
        TextCase{"CrLfCrIsTwoBreaks", "a\r\n\rb", "a\r\n\r\nb"},
        TextCase{"EqualsSign", "a=b", "a=3Db"},
        TextCase{"SoftBreakAt76", std::string(80, 'a'),
                 std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
        TextCase{"TripletNeverSplit", std::string(74, 'a') + "é",
                 std::string(74, 'a') + "=\r\n=C3=A9"},
        TextCase{"LongChineseLine", "耗耗耗耗耗耗耗耗耗",  // 9 characters, 81 encoded
                 "=E8=80=97=E8=80=97=E8=80=97=E8=80=97=E8=80=97=E8=80=97=E8=80=97=E8=80=97=E8=\r\n"
                 "=80=97"}),
    PrintName);

TEST(QuotedPrintableTest, NoLineLongerThan76) {
  std::string text;
  // The text has no line ends, so each break in the result is a soft one. Mixing plain characters
  // with triplets makes lines fill up at varying positions.
  for (int i = 0; i < 300; ++i) text += (i % 7 == 0) ? "耗 " : "a=\t";
  const std::string encoded = EncodeQuotedPrintable(text);
  size_t start = 0;
  // Measures each line without its CRLF but with the = of a soft break. The last line has no CRLF:
  // end becomes the size, and start then passes it, which ends the loop.
  while (start < encoded.size()) {
    size_t end = encoded.find("\r\n", start);
    if (end == std::string::npos) end = encoded.size();
    EXPECT_LE(end - start, 76u) << encoded.substr(start, end - start);
    start = end + 2;
  }
}

// The offset is in seconds east of UTC, so zones to the west are negative.
struct DateCase {
  std::string name;
  long offset_seconds;
  std::string want;
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class DateTest : public testing::TestWithParam<DateCase> {};

TEST_P(DateTest, FormatsLocalTime) {
  // 2019-01-01 16:00:05 UTC
  const base::TimePoint when = std::chrono::sys_days{std::chrono::year{2019} / 1 / 1} + 16h + 5s;
  testing_support::FixedOffsetZone zone{std::chrono::seconds(GetParam().offset_seconds)};
  EXPECT_EQ(FormatDate(when, zone), GetParam().want);
}

// At +8 hours 16:00:05 passes midnight, so weekday and day must change along with the hour. The
// western offset is -12600 seconds: the time becomes 12:30:05, and the one sign in -0330 covers
// both hours and minutes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateTest,
    testing::Values(DateCase{"East", 8 * 3600, "Wed, 02 Jan 2019 00:00:05 +0800"},
                    DateCase{"Utc", 0, "Tue, 01 Jan 2019 16:00:05 +0000"},
                    DateCase{"WestHalfHour", -(3 * 3600 + 1800),
                             "Tue, 01 Jan 2019 12:30:05 -0330"}),
    [](const testing::TestParamInfo<DateCase>& info) { return info.param.name; });

// Only the To line varies between cases; the rest of the header block is spelled out in the test.
struct ComposeCase {
  std::string name;
  std::vector<std::string> to;
  std::string want_to_line;
};

void PrintTo(const ComposeCase& c, std::ostream* os) { *os << c.name; }

class ComposeTest : public testing::TestWithParam<ComposeCase> {};

// The same instant as in the date test, shared by the header and payload tests; in their +8 hour
// zone it reads 00:00:05 on Wed, 02 Jan.
const base::TimePoint kWhen = std::chrono::sys_days{std::chrono::year{2019} / 1 / 1} + 16h + 5s;

TEST_P(ComposeTest, LaysOutTheHeaders) {
  testing_support::FixedOffsetZone zone{8h};
  const Message message{
      .from = "reports@example.com", .to = GetParam().to, .subject = "接口调用量20190102"};
  // The comparison covers the order of the fields as well as their text, and the empty line that
  // divides headers from body belongs to the result.
  EXPECT_EQ(ComposeHeaders(message, kWhen, zone),
            "Mime-Version: 1.0\r\n"
            "Date: Wed, 02 Jan 2019 00:00:05 +0800\r\n"
            "From: reports@example.com\r\n" +
                GetParam().want_to_line +
                "Subject: =?UTF-8?q?=E6=8E=A5=E5=8F=A3=E8=B0=83=E7=94=A8=E9=87=8F20190102?=\r\n"
                "Content-Type: text/plain; charset=UTF-8\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n"
                "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeTest,
    testing::Values(ComposeCase{"OneRecipient", {"a@x.com"}, "To: a@x.com\r\n"},
                    ComposeCase{
                        "TwoRecipients", {"a@x.com", "b@y.com"}, "To: a@x.com, b@y.com\r\n"},
                    ComposeCase{"NoRecipients", {}, "To:\r\n"}),
    [](const testing::TestParamInfo<ComposeCase>& info) { return info.param.name; });

// The whole DATA payload, in pieces of at most `chunk` bytes asked for at a time.
std::string DataPayload(const Message& message, size_t chunk) {
  testing_support::FixedOffsetZone zone{8h};
  // The message and the zone are both declared outside the writer's life, so they remain valid
  // through the last call to Next.
  DataWriter writer(message, kWhen, zone);
  std::string out;
  std::string piece;
  // Next returns false together with the last piece, so the piece is added before the result is
  // tested. Clearing it first keeps earlier bytes from being added twice.
  for (bool more = true; more;) {
    piece.clear();
    more = writer.Next(piece, chunk);
    out += piece;
  }
  return out;
}

struct PayloadCase {
  std::string name;
  std::string body;
  std::string want_tail;  // what follows the header block
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class DataWriterTest : public testing::TestWithParam<PayloadCase> {};

TEST_P(DataWriterTest, EncodesStuffsAndEnds) {
  const Message message{
      .from = "f@x.com", .to = {"a@x.com"}, .subject = "s", .body = GetParam().body};
  testing_support::FixedOffsetZone zone{8h};
  // 32 KiB is far more than any body in the table, so these cases look at encoding and ending, and
  // the chunk test below looks at the cuts.
  EXPECT_EQ(DataPayload(message, 32 * 1024),
            ComposeHeaders(message, kWhen, zone) + GetParam().want_tail);
}

// The payload closes with a line holding a single dot, and a body without a final line end gets
// one first: "x" gives "x", CRLF, ".", CRLF. An empty body adds no blank line of its own. Stuffing
// looks at the encoded lines: in DotAfterSoftBreak the 75 letters and the = fill a line, the dot
// lands first on the next, and it is doubled although it was not first in the source.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataWriterTest,
    testing::Values(PayloadCase{"EmptyBody", "", ".\r\n"},
                    PayloadCase{"EndsWithLineFeed", "x\n", "x\r\n.\r\n"},
                    PayloadCase{"NoFinalLineFeed", "x", "x\r\n.\r\n"},
                    PayloadCase{"LeadingDots", ".a\n..b\n", "..a\r\n...b\r\n.\r\n"},
                    PayloadCase{"LoneDotLine", "a\n.\n", "a\r\n..\r\n.\r\n"},
                    // The soft break puts the dot at the start of a line on the wire.
                    PayloadCase{"DotAfterSoftBreak", std::string(75, 'a') + ".b",
                                std::string(75, 'a') + "=\r\n..b\r\n.\r\n"},
                    PayloadCase{"TrailingBlank", "系统名称 : \n",
                                "=E7=B3=BB=E7=BB=9F=E5=90=8D=E7=A7=B0 :=20\r\n.\r\n"}),
    [](const testing::TestParamInfo<PayloadCase>& info) { return info.param.name; });

class DataWriterChunkTest : public testing::TestWithParam<size_t> {};

// Wherever the pieces are cut (inside a triplet's source character, between a blank and the
// break that makes it =20, between CR and LF, at a dot that needs stuffing), the bytes are
// those of the message encoded in one go.
TEST_P(DataWriterChunkTest, PiecesMakeTheSamePayload) {
  std::string body;
  // The runs of letters grow and shrink between 0 and 86, so some lines need soft breaks and
  // others do not. Each line ends in a blank, which must become =20, before CRLF or LF by turns;
  // every third line starts with a dot, and every fifth adds a lone CR, which counts as one more
  // break.
  for (int i = 0; i < 40; ++i) {
    body += (i % 3 == 0 ? "." : "") + std::string(static_cast<size_t>(i * 7 % 90), 'a') + "耗时. " +
            (i % 2 ? "\r\n" : "\n") + (i % 5 == 0 ? "\r" : "");
  }
  const Message message{.from = "f@x.com", .to = {"a@x.com"}, .subject = "s", .body = body};
  testing_support::FixedOffsetZone zone{8h};
  // The expected side stuffs the headers too. That changes nothing, since none of their lines
  // starts with a dot.
  EXPECT_EQ(DataPayload(message, GetParam()),
            DotStuff(ComposeHeaders(message, kWhen, zone) + EncodeQuotedPrintable(body)));
}

// Sizes 1 to 3 are no longer than one triplet, 75 to 77 lie around the line limit, and 1000 spans
// several lines.
INSTANTIATE_TEST_SUITE_P(Sizes, DataWriterChunkTest, testing::Values(1, 2, 3, 75, 76, 77, 1000));

TEST(Base64Test, EncodesInLinesOf76WithoutAFinalLineEnd) {
  struct Case {
    std::string data, want;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"f", "Zg=="},
           Case{"fo", "Zm8="},
           Case{"foo", "Zm9v"},
           Case{std::string("\0\xff\xfe", 3), "AP/+"},
       }) {
    EXPECT_EQ(EncodeBase64(c.data), c.want) << c.data.size();
  }
  // 57 bytes make one full line of 76; one more byte opens a second line.
  const std::string line = EncodeBase64(std::string(57, 'a'));
  EXPECT_EQ(line.size(), 76u);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(EncodeBase64(std::string(58, 'a')), line + "\r\nYQ==");
}

// A message with an HTML alternative: its header ends in the multipart/alternative type, and
// its body is the text part (encoded exactly as the plain message's body), then the related
// part with the HTML and each image. Cut into pieces anywhere, the payload is the same.
TEST(DataWriterHtmlTest, TextPartFirstThenTheHtmlAndItsImages) {
  const std::string body = "\n系统名称 : a\n.x , 次数:1\n";
  const HtmlAlternative html{
      .html = "<p>a=b</p>\n",
      .images = {{"c1@m", "image/png", std::string("\x89PNG\0", 5)}, {"c2@m", "image/png", "xy"}}};
  const Message plain{.from = "f@x.com", .to = {"a@x.com"}, .subject = "s", .body = body};
  Message rich = plain;
  rich.html = &html;
  testing_support::FixedOffsetZone zone{8h};
  const std::string headers = ComposeHeaders(rich, kWhen, zone);
  ASSERT_TRUE(
      headers.ends_with("Subject: s\r\nContent-Type: multipart/alternative; "
                        "boundary=\"=_mirabelt_alternative\"\r\n\r\n"));
  const std::string want_body =
      "--=_mirabelt_alternative\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
      EncodeQuotedPrintable(body) +
      "\r\n--=_mirabelt_alternative\r\n"
      "Content-Type: multipart/related; boundary=\"=_mirabelt_related\"; type=\"text/html\"\r\n"
      "\r\n--=_mirabelt_related\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
      "<p>a=3Db</p>\r\n"
      "\r\n--=_mirabelt_related\r\n"
      "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-ID: <c1@m>\r\nContent-Disposition: inline\r\n\r\n"
      "iVBORwA="
      "\r\n--=_mirabelt_related\r\n"
      "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-ID: <c2@m>\r\nContent-Disposition: inline\r\n\r\n"
      "eHk="
      "\r\n--=_mirabelt_related--\r\n--=_mirabelt_alternative--\r\n";
  const std::string want = DotStuff(headers + want_body);
  for (size_t chunk : {1, 7, 76, 100000}) EXPECT_EQ(DataPayload(rich, chunk), want) << chunk;
  // The plain message's body bytes appear unchanged inside the multipart one.
  const std::string plain_payload = DataPayload(plain, 100000);
  const std::string plain_body =
      plain_payload.substr(plain_payload.find("\r\n\r\n") + 4);  // through ".\r\n"
  EXPECT_NE(want.find("\r\n\r\n" + plain_body.substr(0, plain_body.size() - 3) +
                      "\r\n--=_mirabelt_alternative\r\n"),
            std::string::npos);
}

struct EnvelopeCase {
  std::string name;
  std::string from;
  std::vector<std::string> to;
  std::optional<Envelope> want;  // nullopt: the message must be refused
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class EnvelopeTest : public testing::TestWithParam<EnvelopeCase> {};

// A refused message is checked for failure only, not for its error text. The early return also
// keeps the empty want from being dereferenced below.
TEST_P(EnvelopeTest, TakesDistinctAddresses) {
  const auto got = MakeEnvelope(Message{.from = GetParam().from, .to = GetParam().to});
  if (!GetParam().want) {
    EXPECT_FALSE(got.ok());
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->sender, GetParam().want->sender);
  EXPECT_EQ(got->recipients, GetParam().want->recipients);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeTest,
    testing::Values(
        EnvelopeCase{"TwoRecipients",
                     "f@x.com",
                     {"a@x.com", "b@y.com"},
                     Envelope{"f@x.com", {"a@x.com", "b@y.com"}}},
        EnvelopeCase{"DuplicateOnce",
                     "f@x.com",
                     {"a@x.com", "b@y.com", "a@x.com"},
                     Envelope{"f@x.com", {"a@x.com", "b@y.com"}}},
        EnvelopeCase{"CaseDiffersKept",
                     "f@x.com",
                     {"a@x.com", "A@x.com"},
                     Envelope{"f@x.com", {"a@x.com", "A@x.com"}}},
        EnvelopeCase{"NoRecipients", "f@x.com", {}, Envelope{"f@x.com", {}}},
        EnvelopeCase{"DisplayNameRefused", "Reports <f@x.com>", {"a@x.com"}, std::nullopt},
        EnvelopeCase{"NotAnAddress", "f@x.com", {"not an address"}, std::nullopt},
        EnvelopeCase{"EmptySender", "", {"a@x.com"}, std::nullopt},
        EnvelopeCase{
            "CommandInjection", "f@x.com", {"a@x.com>\r\nRCPT TO:<b@y.com"}, std::nullopt}),
    [](const testing::TestParamInfo<EnvelopeCase>& info) { return info.param.name; });

struct AddrSpecCase {
  std::string name;
  std::string text;
  bool want;
};

void PrintTo(const AddrSpecCase& c, std::ostream* os) { *os << c.name; }

class AddrSpecTest : public testing::TestWithParam<AddrSpecCase> {};

TEST_P(AddrSpecTest, Classifies) { EXPECT_EQ(IsAddrSpec(GetParam().text), GetParam().want); }

// The accepted form is narrower than the full mail syntax: a local part of atoms joined by single
// dots, one @, then either labels of letters, digits and inner hyphens or a bracketed literal.
// Quoted local parts, display names and non-ASCII text are refused. So is a trailing line feed, so
// a caller has to strip its input before asking.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddrSpecTest,
    testing::Values(AddrSpecCase{"Plain", "ops@example.com", true},
                    AddrSpecCase{"DotsAndTag", "first.last+tag@mail.example.org", true},
                    AddrSpecCase{"EveryAtextSpecial", "!#$%&'*+-/=?^_`{|}~@x.com", true},
                    AddrSpecCase{"SingleLabelDomain", "root@localhost", true},
                    AddrSpecCase{"HyphenInLabel", "a@mail-1.example", true},
                    AddrSpecCase{"AddressLiteral", "a@[127.0.0.1]", true},
                    AddrSpecCase{"Ipv6Literal", "a@[IPv6:::1]", true},
                    AddrSpecCase{"Empty", "", false},
                    AddrSpecCase{"NoAt", "ops.example.com", false},
                    AddrSpecCase{"NoLocalPart", "@example.com", false},
                    AddrSpecCase{"NoDomain", "ops@", false},
                    AddrSpecCase{"TwoAts", "a@b@example.com", false},
                    AddrSpecCase{"DisplayName", "Reports <reports@example.com>", false},
                    AddrSpecCase{"AngleBrackets", "<reports@example.com>", false},
                    AddrSpecCase{"HeaderInjection",
                                 "Evil\r\nBcc: evil@x.example <reports@probe.example>", false},
                    AddrSpecCase{"TrailingLineFeed", "reports@example.com\n", false},
                    AddrSpecCase{"ControlByte", "rep\x01orts@example.com", false},
                    AddrSpecCase{"Tab", "reports\t@example.com", false},
                    AddrSpecCase{"Blank", "re ports@example.com", false},
                    AddrSpecCase{"NonAscii", "报告@example.com", false},
                    AddrSpecCase{"NonAsciiDisplayName", "报告 <reports@example.com>", false},
                    AddrSpecCase{"QuotedLocalPart", "\"a b\"@example.com", false},
                    AddrSpecCase{"LeadingDot", ".a@example.com", false},
                    AddrSpecCase{"TrailingDot", "a.@example.com", false},
                    AddrSpecCase{"DoubleDot", "a..b@example.com", false},
                    AddrSpecCase{"EmptyLabel", "a@example..com", false},
                    AddrSpecCase{"DomainTrailingDot", "a@example.com.", false},
                    AddrSpecCase{"LabelStartsWithHyphen", "a@-x.example", false},
                    AddrSpecCase{"LabelEndsWithHyphen", "a@x-.example", false},
                    AddrSpecCase{"Underscore", "a@x_y.example", false},
                    AddrSpecCase{"EmptyLiteral", "a@[]", false},
                    AddrSpecCase{"OpenLiteral", "a@[127.0.0.1", false},
                    AddrSpecCase{"CommaList", "a@x.com,b@y.com", false}),
    [](const testing::TestParamInfo<AddrSpecCase>& info) { return info.param.name; });

class DotStuffTest : public testing::TestWithParam<TextCase> {};

TEST_P(DotStuffTest, StuffsAndTerminates) {
  EXPECT_EQ(DotStuff(GetParam().input), GetParam().want);
}

// Only a dot at the start of a line is doubled: "..b" becomes "...b", while "c." stays. The
// closing dot needs a line of its own, so CRLF is added when the input lacks it and not repeated
// when it is there.
INSTANTIATE_TEST_SUITE_P(
    Cases, DotStuffTest,
    testing::Values(TextCase{"LeadingDots", ".a\r\n..b\r\nc.\r\n", "..a\r\n...b\r\nc.\r\n.\r\n"},
                    TextCase{"AddsFinalCrlf", "h: v\r\n\r\nx", "h: v\r\n\r\nx\r\n.\r\n"},
                    TextCase{"EmptyBody", "h: v\r\n\r\n", "h: v\r\n\r\n.\r\n"},
                    TextCase{"LoneDotLine", "h: v\r\n\r\n.\r\n", "h: v\r\n\r\n..\r\n.\r\n"}),
    PrintName);

}  // namespace
}  // namespace platform::mail
