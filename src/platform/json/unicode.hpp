#pragma once
// Key comparison under Unicode simple case folding, as JSON decoding matches object keys to field
// names; UTF-8 itself is base/utf8.hpp.
//
// Pure functions, safe from any thread.

#include <string_view>

namespace platform::json {

// True when `key` equals `ascii_name` under Unicode simple case folding, the way a JSON decoder
// matches object keys to field names after no exact match was found. ASCII letters fold onto
// each other, and the only other runes that fold onto ASCII letters are U+212A KELVIN SIGN (k)
// and U+017F LATIN SMALL LETTER LONG S (s).
// REQUIRES: `ascii_name` is pure ASCII.
bool EqualFoldAscii(std::string_view key, std::string_view ascii_name);

}  // namespace platform::json
