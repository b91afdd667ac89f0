/*
 * Validates, decodes and encodes UTF-8. MultiByteRuneLength holds all the rules for well-formed
 * sequences; DecodeRune relies on it and then only gathers bits, while AppendRune wraps EncodeRune
 * for strings.
 */
#include "platform/base/utf8.hpp"

namespace platform::base {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t MultiByteRuneLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  size_t length;
  // The second byte's range depends on the first: this is what rules out overlong forms,
  // UTF-16 surrogates (ED A0..BF) and code points beyond U+10FFFF (F4 90.. and F5..FF).
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80, which ASCII bytes
  // already cover.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a truncated
  // sequence.
  if (bytes.size() < length) return 0;
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  if (b1 < low || b1 > high) return 0;
  // Starts at 2 because the second byte has passed the narrower low..high test.
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(bytes[i]))) return 0;
  }
  return length;
}

// Does not check `rune` or the room at `out`, which must hold up to four bytes. U+20AC takes the
// three-byte branch and gives E2 82 AC.
char* EncodeRune(char32_t rune, char* out) {
  if (rune < 0x80) {
    *out++ = static_cast<char>(rune);
  } else if (rune < 0x800) {
    *out++ = static_cast<char>(0xC0 | (rune >> 6));
    *out++ = static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (rune >> 12));
    *out++ = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (rune >> 18));
    *out++ = static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (rune & 0x3F));
  }
  return out;
}

void AppendRune(char32_t rune, std::string& out) {
  char bytes[4];
  // The returned end pointer closes the range, so no terminator is needed and U+0000 is appended
  // as one zero byte.
  out.append(bytes, EncodeRune(rune, bytes));
}

std::pair<int32_t, size_t> DecodeRune(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  // ASCII has to be settled first, since MultiByteRuneLength returns 0 for it just as for a bad
  // byte.
  if (b0 < 0x80) return {b0, 1};
  const size_t length = MultiByteRuneLength(text);
  if (length == 0) return {-1, 1};
  // The mask strips the length marker from the first byte, and each later byte adds six bits: E2
  // 82 AC goes 0x2, 0x82, 0x20AC.
  int32_t rune = b0 & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < length; ++i) {
    rune = (rune << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return {rune, length};
}

}  // namespace platform::base
