/*
 * Builds a quoted, escaped copy of a text in one pass, one decoded rune at a time. DecodeRune
 * separates well-formed characters from stray bytes, IsPrint decides which characters are copied
 * as they stand, and AppendHex spells out those that have no short escape.
 */
#include "platform/base/quote.hpp"

#include <cstdint>
#include <utility>

#include "platform/base/utf8.hpp"

namespace platform::base {
namespace {

// Close to Go's strconv.IsPrint for the characters that matter in messages: controls,
// non-ASCII spaces, format characters and private-use code points are not printable.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // Covers the controls U+0080 to U+009F, the no-break space U+00A0 and the soft hyphen U+00AD.
  if (r <= 0xA0 || r == 0xAD) return false;
  // The gap from U+2010 to U+2027 is deliberate in effect: dashes, curly quotes and the ellipsis
  // there stay printable.
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      r == 0xFFFE || r == 0xFFFF) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  return true;
}

// Writes exactly `digits` digits, highest first, keeping leading zeros: 0x7 with 2 digits gives
// "07".
void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto [rune, len] = DecodeRune(text);
    if (rune < 0) {
      out += "\\x";
      // Takes the raw byte from the text, because the rune is only the marker -1 here.
      AppendHex(out, static_cast<uint8_t>(text[0]), 2);
    } else if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
    } else if (IsPrint(rune)) {
      out.append(text.substr(0, len));
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(rune), 2);
          } else if (rune < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(rune), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(rune), 8);
          }
      }
    }
    // The length is 1 for an invalid byte, so each turn makes progress.
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::base
