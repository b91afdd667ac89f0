#pragma once
// UTF-8 primitives with the semantics that JSON string decoding relies on: a strict decoder
// that rejects overlong forms, encoded surrogates and code points above U+10FFFF one byte at a
// time, an encoder, and key comparison under Unicode simple case folding.
//
// Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length (2, 3 or 4) of the well-formed multi-byte UTF-8 sequence at the start of `bytes`, or 0
// when the first byte does not start one (an invalid or truncated sequence, or an ASCII byte).
// An invalid sequence stands for one U+FFFD per byte: the caller consumes one byte and retries.
size_t MultiByteRuneLength(std::string_view bytes);

// Appends the UTF-8 form of `rune`. REQUIRES: `rune` is a Unicode scalar value.
void AppendRune(char32_t rune, std::string& out);
// Writes the UTF-8 form of `rune` (at most four bytes) at `out`; returns the end of it.
char* EncodeRune(char32_t rune, char* out);

// True when `key` equals `ascii_name` under Unicode simple case folding, the way a JSON decoder
// matches object keys to field names after no exact match was found. ASCII letters fold onto
// each other, and the only other runes that fold onto ASCII letters are U+212A KELVIN SIGN (k)
// and U+017F LATIN SMALL LETTER LONG S (s).
// REQUIRES: `ascii_name` is pure ASCII.
bool EqualFoldAscii(std::string_view key, std::string_view ascii_name);

}  // namespace platform::json
