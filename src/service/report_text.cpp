/*
 * Turns one statistics key and its member scores into a report section, either as text appended to
 * the caller's string or as a ReportSection of rows. Both forms take the system's name from
 * SystemName, and both latency forms read scores with ParseScore, so they show the same names and
 * values. They differ on a bad latency score: the text form hands the parser's message back to its
 * caller, the model form drops it. Nothing is kept between calls.
 */
#include "service/report_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/base/quote.hpp"

namespace service {
namespace {

// The leading line break leaves an empty line between sections, as the last line of the one before
// already ends with its own.
constexpr std::string_view kHeaderBefore = "\n系统名称 : ";
// The same labels stand inside kLatencySeparator and kCountSeparator below; change them together,
// or the rows and the text lines drift apart.
constexpr std::string_view kLatencyLabel = "耗时:";
constexpr std::string_view kCountLabel = "次数:";
constexpr std::string_view kLatencyUnit = "ms";
constexpr std::string_view kHeaderAfter = "\n";
constexpr std::string_view kLatencySeparator = " , 耗时:";
constexpr std::string_view kLatencyEnd = "ms\n";
constexpr std::string_view kCountSeparator = " , 次数:";
constexpr std::string_view kCountEnd = "\n";
constexpr int64_t kMicrosecondsPerMillisecond = 1000;

void AppendHeader(std::string_view key, std::string& info) {
  info.append(kHeaderBefore);
  info.append(SystemName(key));
  info.append(kHeaderAfter);
}

// Quotes the whole score, sign included, not just the digits left to parse.
std::string ParseError(std::string_view text, std::string_view reason) {
  return "strconv.ParseInt: parsing " + platform::base::Quote(text) + ": " + std::string(reason);
}

}  // namespace

// The result points into `key` and is valid only as long as its characters are. With
// "duration:order-service" there is no second colon and the rest is taken whole;
// "duration::20190102" gives an empty name.
std::string_view SystemName(std::string_view key) {
  const size_t first = key.find(':');
  if (first == std::string_view::npos) return key;
  std::string_view rest = key.substr(first + 1);
  return rest.substr(0, rest.find(':'));
}

ParsedScore ParseScore(std::string_view text) {
  constexpr std::string_view kSyntax = "invalid syntax";
  constexpr std::string_view kRange = "value out of range";
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // Only one sign is removed: "--5" leaves "-5", whose '-' then fails as a non-digit. A lone "-"
  // leaves nothing and is a syntax error as well.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return {.value = 0, .error = ParseError(text, kSyntax)};

  // The magnitude, as an unsigned 64-bit value; leaving that range ends the parse at once.
  constexpr uint64_t kMaxMagnitude = std::numeric_limits<uint64_t>::max();
  bool overflow = false;
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {.value = 0, .error = ParseError(text, kSyntax)};
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests magnitude * 10 + digit > kMaxMagnitude without computing the product, which could
    // wrap. With magnitude 1844674407370955161, digit 5 still fits exactly, while for digit 6 the
    // quotient drops to 1844674407370955160 and the parse stops.
    if (magnitude > (kMaxMagnitude - digit) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |min|; max is one less
  // The bounds differ by one: 9223372036854775808 is too large and becomes max, yet the same
  // digits after a '-' are exactly min and pass the check below.
  if (!negative && (overflow || magnitude >= kLimit)) {
    return {.value = std::numeric_limits<int64_t>::max(), .error = ParseError(text, kRange)};
  }
  if (negative && (overflow || magnitude > kLimit)) {
    return {.value = std::numeric_limits<int64_t>::min(), .error = ParseError(text, kRange)};
  }
  // Two's complement: the negation of kLimit wraps onto min.
  const int64_t value =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {.value = value, .error = std::nullopt};
}

std::string AppendDurationSection(std::string_view key,
                                  const platform::redis::MemberScores& durations,
                                  std::string& info) {
  std::string printed;
  AppendHeader(key, info);
  for (const auto& [member, score] : durations) {
    const ParsedScore parsed = ParseScore(score);
    if (parsed.error) {
      printed.append(kScoreParseMessage);
      printed.append(*parsed.error);
    }
    // A bad score still gets its line, with the value ParseScore fell back to: "1.5e+6" shows as
    // 0ms.
    info.append(member);
    info.append(kLatencySeparator);
    // Whole milliseconds only: 350999 gives 350, and 999 gives 0.
    info.append(std::to_string(parsed.value / kMicrosecondsPerMillisecond));
    info.append(kLatencyEnd);
  }
  return printed;
}

void AppendCounterSection(std::string_view key, const platform::redis::MemberScores& counts,
                          std::string& info) {
  AppendHeader(key, info);
  for (const auto& [member, score] : counts) {
    info.append(member);
    info.append(kCountSeparator);
    info.append(score);
    info.append(kCountEnd);
  }
}

ReportSection DurationSection(std::string_view key,
                              const platform::redis::MemberScores& durations) {
  ReportSection section{std::string(SystemName(key)), {}};
  section.rows.reserve(durations.size());
  for (const auto& [member, score] : durations) {
    // The chart's number comes from the same truncated milliseconds as the text, so a bar agrees
    // with its label. A parse error is ignored here and the fallback value is used.
    const int64_t ms = ParseScore(score).value / kMicrosecondsPerMillisecond;
    section.rows.push_back({member, std::string(kLatencyLabel),
                            std::to_string(ms) + std::string(kLatencyUnit),
                            static_cast<double>(ms)});
  }
  return section;
}

ReportSection CounterSection(std::string_view key, const platform::redis::MemberScores& counts) {
  ReportSection section{std::string(SystemName(key)), {}};
  section.rows.reserve(counts.size());
  for (const auto& [member, score] : counts) {
    double number = 0;
    const auto [end, error] = std::from_chars(score.data(), score.data() + score.size(), number);
    // from_chars reads "inf" and "nan" without an error, hence the separate finiteness check. It
    // also rejects a leading '+', which ParseScore accepts. The row's value keeps the score as
    // written, even when the number becomes 0.
    if (error != std::errc() || !std::isfinite(number)) number = 0;
    section.rows.push_back({member, std::string(kCountLabel), score, number});
  }
  return section;
}

}  // namespace service
