// The validating reader: which texts are well-formed, the error texts for those that are not,
// string decoding and integer conversion.

#include "platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/number.hpp"

namespace platform::json {
namespace {

// Runs Reader over tables of literal texts and compares the outcome of each row with an expected
// one. Where a text is judged as a whole, the order is peek, skip the value unless the peek gave
// kNone, Finish, then error(), which is empty on success. The pulling tests peek first and then
// call the read that fits the kind. Tokens and literals taken from the reader meet Unescape and
// ParseInt64, which also have tables of their own.
constexpr int kDepth = 10000;

// Reads one whole text as a single value; the syntax error's text, or "" when well-formed.
std::string Check(std::string_view text, int max_depth = kDepth) {
  Reader reader(text, max_depth);
  // For "[1] x" the skip succeeds and only Finish meets the x. For "[1,]" the skip fails, and
  // Finish still runs, so the tables rely on Finish leaving an earlier error in place.
  if (reader.PeekValue() != ValueKind::kNone) reader.SkipValue();
  reader.Finish();
  return reader.error();
}

struct SyntaxCase {
  // Built from a plain literal, a view stops at the first NUL, so a row with a NUL inside needs
  // the sv suffix. Without it the "\"a\0\"" row would shrink to an unclosed string and expect the
  // wrong error.
  std::string_view text;
  std::string_view error;  // "" for well-formed
};

TEST(ReaderTest, WellFormedAndErrorTexts) {
  using namespace std::string_view_literals;
  const SyntaxCase cases[] = {
      {"[]", ""},
      {" \t\r\n{ } \n", ""},
      {R"({"a":[1,-0.5e+3,true,false,null,"x",{"b":{}}],"c":[[]]})", ""},
      {"-0", ""},
      {"1E-2", ""},
      {"123456789012345678901234567890e99999", ""},
      {R"("\"\\\/\b\f\n\r\t\u00e9\uD800")", ""},
      {"\"\xff\xfe raw bytes\"", ""},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:1}", "invalid character '1' looking for beginning of object key string"},
      {"[1] x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals", "unexpected end of JSON input"},
      {"fxlse", "invalid character 'x' in literal false (expecting 'a')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"nulll", "invalid character 'l' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\')", "invalid character '\\'' in string escape code"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\0\""sv, "invalid character '\\x00' in string literal"},
      {"\xEF\xBB\xBF[]", "invalid character 'ï' looking for beginning of value"},
      {"[\x80]", "invalid character '\\u0080' looking for beginning of value"},
      {"\f[]", "invalid character '\\f' looking for beginning of value"},
      {"[1]\x7f", "invalid character '\\x7f' after top-level value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
  };
  // One reader started over on every text reads each as a fresh one does.
  Reader reused(kDepth);
  for (const SyntaxCase& c : cases) {
    EXPECT_EQ(Check(c.text), c.error) << "text: " << c.text;
    // Many rows leave the reader failed or part way through a text, so Reset has to clear both the
    // old error and the old position before the next row.
    reused.Reset(c.text);
    if (reused.PeekValue() != ValueKind::kNone) reused.SkipValue();
    reused.Finish();
    EXPECT_EQ(reused.error(), c.error) << "reused, text: " << c.text;
  }
}

TEST(ReaderTest, DepthLimitCountsEveryOpenContainer) {
  struct DepthCase {
    int depth;
    // For objects the opener carries a key and colon, so the next level becomes that member's
    // value; the closer is one brace.
    std::string_view open, close;
    std::string_view error;
  };
  const DepthCase cases[] = {
      {10000, "[", "]", ""},
      {10001, "[", "]", "invalid character '[' exceeded max depth"},
      {10000, R"({"a":)", "}", ""},
      {10001, R"({"a":)", "}", "invalid character '{' exceeded max depth"},
  };
  // A reader reused after a text that failed deep inside counts from zero again.
  const std::string unclosed(5000, '[');
  Reader reused(kDepth);
  for (const DepthCase& c : cases) {
    std::string text;
    for (int i = 0; i < c.depth; ++i) text += c.open;
    // The innermost object needs a value after its colon. The scalar adds no depth, so 10000
    // openers around it are still accepted.
    text += "0";
    for (int i = 0; i < c.depth; ++i) text += c.close;
    EXPECT_EQ(Check(text), c.error) << c.open << " x " << c.depth;
    // This leaves 5000 containers open. If they were still counted after the next Reset, the
    // 10000-deep rows would reach 15000 and fail.
    reused.Reset(unclosed);
    // No peek comes first and no Finish follows, so SkipValue must work straight after Reset, and
    // Reset must work on a reader that has just failed.
    reused.SkipValue();
    reused.Reset(text);
    reused.SkipValue();
    reused.Finish();
    EXPECT_EQ(reused.error(), c.error) << "reused, " << c.open << " x " << c.depth;
  }
  // Arrays and objects interleaved well past 64 levels, where the skipping stack changes
  // representation: every closer must still match its opener.
  std::string open, close;
  // Closers go in at the front, so they come out in reverse order of the openers: after three
  // rounds open is {"k":[[ and close is ]]}.
  for (int i = 0; i < 150; ++i) {
    open += i % 3 == 0 ? R"({"k":)" : "[";
    close.insert(close.begin(), i % 3 == 0 ? '}' : ']');
  }
  EXPECT_EQ(Check(open + "1" + close), "");
  std::string swapped = close;
  // Each level has one closer, innermost first, so index 80 closes the container opened at i = 69.
  // That is beyond level 64, and since 69 is divisible by 3 a '}' becomes a ']'.
  swapped[80] = swapped[80] == '}' ? ']' : '}';
  EXPECT_NE(Check(open + "1" + swapped), "");
  // Hostile input: far deeper than the limit and never closed.
  EXPECT_EQ(Check(std::string(1000000, '[')), "invalid character '[' exceeded max depth");
  // Half the limit, also never closed: here the end of the text is the error, not the depth.
  EXPECT_EQ(Check(std::string(5000, '['), kDepth), "unexpected end of JSON input");
}

// Walks one document by hand. Each call depends on where the previous one left the reader, so most
// steps use ASSERT and stop at the first that goes wrong.
TEST(ReaderTest, PullsStructureAndScalars) {
  Reader reader(R"( {"k\u0031" : [ "v", 12, true ], "k2": null} )", kDepth);
  std::string_view key;
  ASSERT_EQ(reader.PeekValue(), ValueKind::kObject);
  // Entering already delivers the first key, so NextKey is called only for the second key onwards.
  ASSERT_TRUE(reader.EnterObject(key));
  EXPECT_EQ(key, "k1");
  ASSERT_EQ(reader.PeekValue(), ValueKind::kArray);
  ASSERT_TRUE(reader.EnterArray());
  StringToken token;
  ASSERT_EQ(reader.PeekValue(), ValueKind::kString);
  ASSERT_TRUE(reader.ReadString(token));
  EXPECT_EQ(token.raw, "v");
  EXPECT_TRUE(token.plain);
  ASSERT_TRUE(reader.NextElement());
  std::string_view literal;
  ASSERT_EQ(reader.PeekValue(), ValueKind::kNumber);
  ASSERT_TRUE(reader.ReadNumber(literal));
  EXPECT_EQ(literal, "12");
  ASSERT_TRUE(reader.NextElement());
  bool flag = false;
  ASSERT_EQ(reader.PeekValue(), ValueKind::kBool);
  ASSERT_TRUE(reader.ReadBool(flag));
  EXPECT_TRUE(flag);
  // False means the array has ended, not that reading failed. The ']' is consumed as well, since
  // NextKey goes straight on to "k2".
  EXPECT_FALSE(reader.NextElement());
  ASSERT_TRUE(reader.NextKey(key));
  EXPECT_EQ(key, "k2");
  ASSERT_EQ(reader.PeekValue(), ValueKind::kNull);
  ASSERT_TRUE(reader.ReadNull());
  EXPECT_FALSE(reader.NextKey(key));
  EXPECT_TRUE(reader.Finish());
  EXPECT_FALSE(reader.failed());
}

// A plain token's raw bytes are already its text. Any escape, even \/, or any malformed UTF-8
// clears the flag, but ReadString still returns true.
TEST(ReaderTest, StringTokenIsPlainOnlyWithoutEscapesAndWithValidUtf8) {
  struct PlainCase {
    std::string_view text;
    bool plain;
  };
  const PlainCase cases[] = {
      {R"("")", true},
      {R"("a fairly long string well beyond sixteen bytes")", true},
      {"\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\"", true},
      {"\"\xEF\xBF\xBD\"", true},  // U+FFFD itself is valid text
      {R"("a\/b")", false},
      {"\"0123456789abcdef\xFF\"", false},
      {"\"\xC3\"", false},
      {"\"\xED\xA0\x80\"", false},
  };
  for (const PlainCase& c : cases) {
    Reader reader(c.text, kDepth);
    StringToken token;
    ASSERT_EQ(reader.PeekValue(), ValueKind::kString) << c.text;
    ASSERT_TRUE(reader.ReadString(token)) << c.text;
    EXPECT_EQ(token.plain, c.plain) << c.text;
    // raw is the body without its two quotes and with escapes as written; for "" it is empty.
    EXPECT_EQ(token.raw, c.text.substr(1, c.text.size() - 2));
  }
}

TEST(UnescapeTest, DecodesEscapesAndRepairsText) {
  struct UnescapeCase {
    std::string_view raw;  // a string body as written
    std::string_view text;
  };
  using namespace std::string_view_literals;
  const UnescapeCase cases[] = {
      {R"(a\"b\\c\/d)", "a\"b\\c/d"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u0041\u00e9\u65E5)", "A\xC3\xA9\xE6\x97\xA5"},
      {R"(A\u0000B)", "A\0B"sv},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates: each becomes U+FFFD, and what follows is decoded on its own.
      {R"(\uD83D)", "\xEF\xBF\xBD"},
      {R"(\uDE00)", "\xEF\xBF\xBD"},
      {R"(\uD83Dx)", "\xEF\xBF\xBDx"},
      {R"(\uD83D\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\uD83D\n)", "\xEF\xBF\xBD\n"},
      {R"(\uD83D\uD83D\uDE00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\uDE00\uD83D)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\uDd1e\uD834)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Invalid UTF-8: one U+FFFD per byte that starts no valid sequence.
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\x81z", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // truncated
      {"\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},                                // truncated
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xE0\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9\xEF\xBF\xBD\xC3\xA9"},
      {"\\n\xFF", "\n\xEF\xBF\xBD"},
  };
  for (const UnescapeCase& c : cases) {
    // Every case must also be a body the reader accepts.
    std::string quoted = "\"";
    quoted.append(c.raw).append("\"");
    ASSERT_EQ(Check(quoted), "") << c.raw;
    // The text already in out must survive, which shows that Unescape appends instead of
    // overwriting.
    std::string out = "pre";
    Unescape(c.raw, out);
    std::string expected = "pre";
    expected.append(c.text);
    EXPECT_EQ(out, expected) << c.raw;
  }
}

// The integer fast path must agree with ReadNumber + ParseInt64 wherever it answers, and leave
// the cursor alone wherever it does not; digit counts around its chunk and range limits, and
// numbers close to the end of the text, where it cannot load a whole chunk.
TEST(ReaderTest, ShortIntegerAgreesWithReadNumber) {
  // Broken numbers such as "-" and "--1" belong here too: ReadNumber fails on them, so the fast
  // path must decline. "00" reads as 0 and leaves a 0 behind.
  const std::string_view numbers[] = {"0",
                                      "7",
                                      "-7",
                                      "-0",
                                      "00",
                                      "0123",
                                      "1.5",
                                      "12e3",
                                      "12E3",
                                      "-",
                                      "-x",
                                      "--1",
                                      "1234567",
                                      "12345678",
                                      "123456789",
                                      "1234567890123456",
                                      "12345678901234567",
                                      "123456789012345678",
                                      "-123456789012345678",
                                      "1234567890123456789",
                                      "9223372036854775807",
                                      "12345678901234567890123",
                                      "1565874436212000",
                                      "1565874436212000.5",
                                      "999999999999999999e1"};
  // A follower can change the number itself: "7" with ".25}]" becomes 7.25, which the fast path
  // may not answer as 7.
  const std::string_view followers[] = {
      "", ",", "}", " ", ",\"port\":1}]", ".25}]          ", "x             "};
  for (const std::string_view number : numbers) {
    for (const std::string_view follower : followers) {
      const std::string text = std::string(number).append(follower);
      Reader fast(text, kDepth);
      Reader slow(text, kDepth);
      if (fast.PeekValue() != ValueKind::kNumber) continue;
      // The kind is not needed, but the peek brings the slow reader to the same state as the fast
      // one.
      slow.PeekValue();
      std::string_view literal;
      const bool read = slow.ReadNumber(literal);
      // No number in the table is -99, so finding it afterwards proves that a refusal wrote
      // nothing.
      int64_t value = -99;
      // Declining is allowed for any number; what is tested is that an answer is right and a
      // refusal has no effect.
      if (fast.ReadShortInteger(value)) {
        ASSERT_TRUE(read) << text;
        // ParseInt64 gives nullopt for fractions, exponents and values out of range, so any answer
        // to those fails here.
        EXPECT_EQ(std::optional<int64_t>(value), ParseInt64(literal)) << text;
      } else {
        EXPECT_EQ(value, -99) << text;
        std::string_view again;
        // Had the refused attempt moved past a sign or digit, this literal would come out shorter
        // than the slow reader's.
        EXPECT_EQ(fast.ReadNumber(again), read) << text;
        EXPECT_EQ(again, literal) << text;
      }
      // Both readers stand at the same place: the rest of the text reads alike.
      fast.Finish();
      slow.Finish();
      // For "7," both must complain about the ',' after the top-level value; a reader standing
      // elsewhere would report something different.
      EXPECT_EQ(fast.error(), slow.error()) << text;
    }
  }
}

TEST(ParseInt64Test, WholeNumbersWithinRangeOnly) {
  struct IntCase {
    std::string_view literal;
    std::optional<int64_t> value;
  };
  // The form of the literal decides, not its value: "1.0" is refused although it is whole. The
  // lowest value has a magnitude one above INT64_MAX, so it cannot be parsed as a positive int64_t
  // and then negated. 10000000000000000999 still fits in 64 unsigned bits, so wraparound alone
  // would not reveal that it is too large.
  const IntCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"-42", -42},
      {"1565874436212000", 1565874436212000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"10000000000000000999", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"1.0", std::nullopt},
      {"1.5", std::nullopt},
      {"1e2", std::nullopt},
      {"1E2", std::nullopt},
      {"-1e-2", std::nullopt},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(ParseInt64(c.literal), c.value) << c.literal;
  }
}

}  // namespace
}  // namespace platform::json
