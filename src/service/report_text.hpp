#pragma once
// The text of the two daily reports, one section per statistics key: pure functions that the
// report builders' visitors call.
//
// A section is a header naming the system ("\n系统名称 : <name>\n") followed by one line per
// member, in the order the members are given:
//  - latency report: "<member> , 耗时:<score / 1000>ms\n", the score read as a signed 64-bit
//    integer (see ParseScore) and divided by 1000, truncating toward zero;
//  - call-count report: "<member> , 次数:<score>\n", the score copied as text.
// The system's name is the key's second ":"-separated field. A key without ":" has no second
// field: its section is headed by the whole key text.
//
// Pure functions: safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/reply.hpp"

namespace service {

// Printed on standard output, followed by the parser's error, for a latency score that is not
// a 64-bit integer.
inline constexpr std::string_view kScoreParseMessage = "转换类型出错了. ";

// The system a key reports on: "order-service" for "duration:order-service:20190102".
std::string_view SystemName(std::string_view key);

// A score read the way Go's strconv.ParseInt(text, 10, 64) reads it: an optional sign and
// decimal digits. Not an integer: value 0 and `strconv.ParseInt: parsing "1.5e+6": invalid
// syntax`. An integer outside the range: the nearest bound and `strconv.ParseInt: parsing
// "<text>": value out of range`. (As in Go, digits that overflow before a stray character is
// reached count as out of range.)
struct ParsedScore {
  int64_t value = 0;
  std::optional<std::string> error;
};
ParsedScore ParseScore(std::string_view text);

// Appends the latency section of `key` to `info`. Returns what to print on standard output:
// kScoreParseMessage and the parser's error for each score that is not an integer, back to
// back, with no line end; empty when every score was one.
std::string AppendDurationSection(std::string_view key,
                                  const platform::redis::MemberScores& durations,
                                  std::string& info);

// Appends the call-count section of `key` to `info`.
void AppendCounterSection(std::string_view key, const platform::redis::MemberScores& counts,
                          std::string& info);

// The same sections as a model, for the forms of a report other than its text (the HTML mail):
// per key the system's name and, per member in the given order, the texts of its text line and
// the number a chart draws.
struct ReportRow {
  std::string member;
  std::string label;  // "耗时:" or "次数:", as the text line has it
  std::string value;  // "350ms" or "5120": what the text line holds after the label
  double number = 0;  // the latency in ms, or the count (0 when the score is no number)
};
struct ReportSection {
  std::string system;  // SystemName of the key
  std::vector<ReportRow> rows;
};

inline constexpr std::string_view kSystemLabel = "系统名称 : ";

ReportSection DurationSection(std::string_view key, const platform::redis::MemberScores& durations);
ReportSection CounterSection(std::string_view key, const platform::redis::MemberScores& counts);

}  // namespace service
