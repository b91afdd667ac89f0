#include "platform/json/number.hpp"

namespace platform::json {

std::optional<int64_t> ParseInt64(std::string_view literal) {
  const bool negative = !literal.empty() && literal[0] == '-';
  const std::string_view digits = negative ? literal.substr(1) : literal;
  if (digits.empty()) return std::nullopt;
  // The magnitude limit is 2^63 - 1, or 2^63 for a negative number.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  // Up to 18 digits cannot overflow: the usual case needs no range checks.
  constexpr size_t kSafeDigits = 18;
  if (digits.size() <= kSafeDigits) {
    for (const char c : digits) {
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
