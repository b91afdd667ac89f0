// UTF-8 decoding limits and key folding.

#include "platform/json/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::json {
namespace {

TEST(MultiByteRuneLengthTest, AcceptsExactlyWellFormedSequences) {
  struct RuneCase {
    std::string_view bytes;
    size_t length;
  };
  const RuneCase cases[] = {
      {"a", 0},                 // ASCII is not a multi-byte sequence
      {"\xC2\x80", 2},          // U+0080, the lowest two-byte rune
      {"\xDF\xBF", 2},          // U+07FF
      {"\xC1\xBF", 0},          // overlong U+007F
      {"\xC2", 0},              // truncated
      {"\xC2\x41", 0},          // no continuation byte
      {"\xE0\xA0\x80", 3},      // U+0800
      {"\xE0\x9F\xBF", 0},      // overlong
      {"\xED\x9F\xBF", 3},      // U+D7FF
      {"\xED\xA0\x80", 0},      // U+D800, a surrogate
      {"\xEE\x80\x80", 3},      // U+E000
      {"\xEF\xBF\xBD", 3},      // U+FFFD
      {"\xE2\x84\xAA", 3},      // U+212A
      {"\xF0\x90\x80\x80", 4},  // U+10000
      {"\xF0\x8F\xBF\xBF", 0},  // overlong
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xF4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xF0\x9F\x98", 0},  // truncated
      {"\x80", 0},          // lone continuation byte
      {"\xFF", 0},
  };
  for (const RuneCase& c : cases) {
    EXPECT_EQ(MultiByteRuneLength(c.bytes), c.length) << testing::PrintToString(c.bytes);
  }
}

TEST(AppendRuneTest, EncodesEveryLength) {
  std::string out;
  for (const char32_t rune : {U'A', U'\u00E9', U'\u65E5', U'\U0001F600', U'\U0010FFFF'}) {
    AppendRune(rune, out);
  }
  EXPECT_EQ(out, "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
}

TEST(EqualFoldAsciiTest, SimpleCaseFolding) {
  struct FoldCase {
    std::string_view key;
    std::string_view name;
    bool equal;
  };
  const FoldCase cases[] = {
      {"kind", "kind", true},
      {"KIND", "kind", true},
      {"Kind", "kind", true},
      {"kInD", "kind", true},
      {"\xE2\x84\xAAind", "kind", true},  // KELVIN SIGN folds onto k
      {"\xE2\x84\xAA"
       "IND",
       "kind", true},
      {"\xC5\xBFhared", "shared", true},  // LONG S folds onto s
      {"\xC5\xBF"
       "HARED",
       "shared", true},
      {"HTTP.Method", "http.method", true},
      {"\xE2\x84\xAAind", "sind", false},  // the Kelvin sign is no s
      {"\xC5\xBFind", "kind", false},
      {"k\xC4\xB1nd", "kind", false},  // dotless i does not fold onto i
      {"k\xC4\xB0nd", "kind", false},  // nor does dotted capital I
      {"kind ", "kind", false},
      {"kin", "kind", false},
      {"", "kind", false},
      {"", "", true},
      {"http_method", "http.method", false},
      {"[ind", "kind", false},  // '[' is not a letter: no folding onto '{' or 'K'
      {"@", "`", false},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.key, c.name), c.equal) << c.key << " vs " << c.name;
  }
}

}  // namespace
}  // namespace platform::json
