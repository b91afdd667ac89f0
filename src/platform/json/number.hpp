#pragma once
// Conversion of JSON number literals to integers. Inline: it runs for every integer field.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace platform::json {

// The value of `literal` when it is written as a whole decimal number (no fraction, no
// exponent) within the signed 64-bit range; "-0" is 0. Empty for anything else.
// REQUIRES: `literal` is a well-formed JSON number (as Reader::ReadNumber returns it).
std::optional<int64_t> ParseInt64(std::string_view literal);

namespace number_detail {

// True when all eight bytes of `chunk` are ASCII digits.
inline bool AllDigits(uint64_t chunk) {
  // Each byte must be 0x30..0x39: high nibble 3, and adding 6 must not carry out of it.
  return (chunk & 0xF0F0F0F0F0F0F0F0) == 0x3030303030303030 &&
         ((chunk + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) == 0x3030303030303030;
}

// The value of eight ASCII digits loaded little-endian, combined pairwise in three steps
// instead of a chain of eight multiply-adds.
inline uint64_t EightDigits(uint64_t chunk) {
  chunk = (chunk & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
  chunk = (chunk & 0x00FF00FF00FF00FF) * 6553601 >> 16;
  return (chunk & 0x0000FFFF0000FFFF) * 42949672960001 >> 32;
}

// How many of the eight bytes of `chunk`, loaded little-endian, are ASCII digits before the
// first byte that is not: 0 to 8.
inline int LeadingDigits(uint64_t chunk) {
  // The high bit of each byte of `bad` marks a byte that is not a digit. A carry of the
  // addition only runs from a byte that is not a digit itself towards later bytes, so the
  // first marked byte is the first non-digit.
  const uint64_t bad = ((chunk & 0xF0F0F0F0F0F0F0F0) ^ 0x3030303030303030) |
                       (((chunk + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) ^ 0x3030303030303030);
  if (bad == 0) return 8;
  const uint64_t marks =
      (((bad & 0x7F7F7F7F7F7F7F7F) + 0x7F7F7F7F7F7F7F7F) | bad) & 0x8080808080808080;
  return __builtin_ctzll(marks) >> 3;
}

// The value of the first `n` (1 to 7) bytes of `chunk`, all ASCII digits: shifted to the top,
// they become the last digits of eight, the vacated bytes counting as zeros.
inline uint64_t FirstDigits(uint64_t chunk, int n) { return EightDigits(chunk << (64 - 8 * n)); }

inline constexpr uint64_t kPowersOf10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

}  // namespace number_detail

// The integer fast path: when the text at `p` is a number written as 1 to 18 digits without a
// leading zero, maybe after '-', and neither a fraction nor an exponent follows, stores its
// value and returns the position after it. Null otherwise (`value` untouched), and the caller
// reads the number the general way. Eight bytes are loaded at a time, all within [p, end): the
// usual number, followed by more members, allows that. REQUIRES: p < end.
[[gnu::always_inline]] inline const char* ParseCompactInteger(const char* p, const char* end,
                                                              int64_t& value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  namespace nd = number_detail;
  const bool negative = *p == '-';
  const char* const digits = p + (negative ? 1 : 0);
  const char* at = digits;
  uint64_t magnitude = 0;
  // Whole chunks of eight digits, then the chunk that holds the first non-digit.
  for (;;) {
    if (end - at < 8) return nullptr;
    uint64_t chunk;
    std::memcpy(&chunk, at, sizeof chunk);
    const int n = nd::LeadingDigits(chunk);
    if (n == 8) {
      magnitude = magnitude * 100000000 + nd::EightDigits(chunk);
      at += 8;
      if (at - digits > 16) return nullptr;
      continue;
    }
    if (n > 0) magnitude = magnitude * nd::kPowersOf10[n] + nd::FirstDigits(chunk, n);
    at += n;
    break;
  }
  // Unsigned wrap-around above 18 digits is harmless: such a value is dropped here.
  if (at == digits || at - digits > 18 || *digits == '0') return nullptr;
  if (*at == '.' || *at == 'e' || *at == 'E') return nullptr;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return at;
#else
  return nullptr;
#endif
}

inline std::optional<int64_t> ParseInt64(std::string_view literal) {
  const bool negative = !literal.empty() && literal[0] == '-';
  const std::string_view digits = negative ? literal.substr(1) : literal;
  if (digits.empty()) return std::nullopt;
  // The magnitude limit is 2^63 - 1, or 2^63 for a negative number.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  // Up to 18 digits cannot overflow: the usual case needs no range checks.
  constexpr size_t kSafeDigits = 18;
  if (digits.size() <= kSafeDigits) {
    const char* p = digits.data();
    const char* const end = p + digits.size();
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; end - p >= 8; p += 8) {
      uint64_t chunk;
      std::memcpy(&chunk, p, sizeof chunk);
      if (!number_detail::AllDigits(chunk)) return std::nullopt;  // fraction or exponent
      value = value * 100000000 + number_detail::EightDigits(chunk);
    }
#endif
    for (; p < end; ++p) {
      const char c = *p;
      if (c < '0' || c > '9') return std::nullopt;  // fraction or exponent
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  }
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;  // fraction or exponent
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Two's complement negation of the magnitude; well defined for 2^63 in unsigned arithmetic.
  return negative ? static_cast<int64_t>(~value + 1) : static_cast<int64_t>(value);
}

}  // namespace platform::json
