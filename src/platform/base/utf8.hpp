#pragma once
// UTF-8, strictly: a decoder that rejects overlong forms, encoded surrogates and code points above
// U+10FFFF one byte at a time (each bad byte stands for one U+FFFD), and an encoder. The one
// home of UTF-8 for the JSON decoder, the MIME encoder and Go-style quoting.
//
// Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace platform::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length (2, 3 or 4) of the well-formed multi-byte UTF-8 sequence at the start of `bytes`, or 0
// when the first byte does not start one (an invalid or truncated sequence, or an ASCII byte).
// An invalid sequence stands for one U+FFFD per byte: the caller consumes one byte and retries.
size_t MultiByteRuneLength(std::string_view bytes);

// The code point at the front of `text` and its length; -1 and 1 for a byte that does not start
// a well-formed sequence. REQUIRES: `text` is not empty.
std::pair<int32_t, size_t> DecodeRune(std::string_view text);

// Appends the UTF-8 form of `rune`. REQUIRES: `rune` is a Unicode scalar value.
void AppendRune(char32_t rune, std::string& out);
// Writes the UTF-8 form of `rune` (at most four bytes) at `out`; returns the end of it.
char* EncodeRune(char32_t rune, char* out);

}  // namespace platform::base
