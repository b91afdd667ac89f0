/*
 * Turns a duration text into signed nanoseconds by working on the magnitude in unsigned 64-bit
 * arithmetic and applying the sign last. ParseDuration eats the text from the front, one number
 * with its unit per round, through two helpers that shorten the view they are given, and adds each
 * term to a running total. A malformed or too large term ends the parse with nullopt.
 */
#include "platform/lineproto/duration.hpp"

#include <array>
#include <utility>

namespace platform::lineproto {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

constexpr std::array<std::pair<std::string_view, uint64_t>, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into `out`; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& out) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // With x at most 2^63 / 10 the next step stays below 2^64, so the product cannot wrap before
    // the second check sees it.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  out = x;
  return true;
}

// Consumes leading digits of a fraction; digits past 63 bits of precision are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Further digits are still consumed so that the unit is found behind them, but x and scale
    // both stay put, which keeps x / scale correct.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::optional<int64_t> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;
    size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return std::nullopt;
    bool has_whole = before != s.size();
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, fraction, scale);
      has_fraction = before != s.size();
    }
    // Refuses ".s", while "1.s" and ".5s" pass.
    if (!has_whole && !has_fraction) return std::nullopt;
    // The unit runs up to the next digit or dot, so "1h-2m" gives the unit "h-" and is refused.
    size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' && !IsDigit(s[unit_end])) ++unit_end;
    if (unit_end == 0) return std::nullopt;  // missing unit
    std::string_view unit_text = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    uint64_t unit = 0;
    for (const auto& [name, nanos] : kUnits) {
      if (name == unit_text) unit = nanos;
    }
    if (unit == 0) return std::nullopt;  // unknown unit
    if (whole > kLimit / unit) return std::nullopt;
    whole *= unit;
    if (fraction > 0) {
      // For "1.5h" whole is 3'600'000'000'000 here, fraction 5 and scale 10, which adds
      // 1'800'000'000'000.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (whole > kLimit) return std::nullopt;
    }
    // Checked before adding: two terms of up to 2^63 each would wrap a 64-bit sum.
    if (whole > kLimit - total) return std::nullopt;
    total += whole;
  }
  // Negated while unsigned, so a total of exactly 2^63 becomes the most negative int64_t; the
  // positive side ends one lower.
  if (negative) return static_cast<int64_t>(0 - total);
  if (total > kLimit - 1) return std::nullopt;
  return static_cast<int64_t>(total);
}

}  // namespace platform::lineproto
