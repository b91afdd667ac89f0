// The limits of strict UTF-8 decoding, and encoding.

#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::base {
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
    // DecodeRune agrees: a well-formed sequence is one rune of that length, anything else but
    // ASCII one bad byte.
    const auto [rune, length] = DecodeRune(c.bytes);
    if (c.length > 0) {
      EXPECT_EQ(length, c.length) << testing::PrintToString(c.bytes);
      std::string again;
      AppendRune(static_cast<char32_t>(rune), again);
      EXPECT_EQ(again, c.bytes.substr(0, c.length));
    } else if (static_cast<unsigned char>(c.bytes[0]) < 0x80) {
      EXPECT_EQ(rune, c.bytes[0]);
      EXPECT_EQ(length, 1u);
    } else {
      EXPECT_EQ(rune, -1) << testing::PrintToString(c.bytes);
      EXPECT_EQ(length, 1u);
    }
  }
}

TEST(AppendRuneTest, EncodesEveryLength) {
  std::string out;
  for (const char32_t rune : {U'A', U'\u00E9', U'\u65E5', U'\U0001F600', U'\U0010FFFF'}) {
    AppendRune(rune, out);
  }
  EXPECT_EQ(out, "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
}

}  // namespace
}  // namespace platform::base
