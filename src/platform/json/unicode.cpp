/*
 * Walks the field name one letter at a time while a separate cursor advances through the key by
 * one, two or three bytes, so nothing is decoded or allocated.
 */
#include "platform/json/unicode.hpp"

#include "platform/base/ascii.hpp"

namespace platform::json {

namespace {

using base::AsciiUpper;

}  // namespace

bool EqualFoldAscii(std::string_view key, std::string_view ascii_name) {
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A, folds onto k
  constexpr std::string_view kLongS = "\xC5\xBF";           // U+017F, folds onto s
  size_t k = 0;
  for (const char want : ascii_name) {
    if (k >= key.size()) return false;
    const char want_upper = AsciiUpper(want);
    // Without the cast, a signed char from 0x80 up would be negative and pass as ASCII.
    if (static_cast<unsigned char>(key[k]) < 0x80) {
      if (AsciiUpper(key[k]) != want_upper) return false;
      ++k;
    } else if (want_upper == 'K' && key.substr(k, kKelvinSign.size()) == kKelvinSign) {
      k += kKelvinSign.size();
    } else if (want_upper == 'S' && key.substr(k, kLongS.size()) == kLongS) {
      k += kLongS.size();
    } else {
      return false;
    }
  }
  // Key bytes left over mean no match: "ids" against "id" stops with k at 2 of 3.
  return k == key.size();
}

}  // namespace platform::json
