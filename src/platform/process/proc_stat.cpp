/*
 * Picks five numbers out of a process status line without copying it: ParseProcStat cuts the line
 * after the command name, NextField splits the rest into views of the caller's text, and ToNumber
 * converts the fields needed. One missing or malformed field among these makes the whole result
 * nullopt.
 */
#include "platform/process/proc_stat.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace platform::process::internal {
namespace {

// Takes the next blank-separated field from `text`; empty at the end.
std::string_view NextField(std::string_view& text) {
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  // A newline ends a field but is not skipped, so later calls return empty and the parse stops at
  // the line's end.
  const size_t end = std::min(text.find_first_of(" \n"), text.size());
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

std::optional<uint64_t> ToNumber(std::string_view field) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be digits: "12x" stops early and "-1" does not parse as unsigned.
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The command name ends at the last ')': it may itself contain ") ".
  const size_t close = text.rfind(')');
  // A missing '(' gives npos, which is greater than close, so it is refused here too.
  if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields from 3 (state) on; field n is fields[n - 3].
  constexpr int kFirst = 3;
  constexpr int kLast = 24;
  // 22 slots, for fields 3 to 24; field 14 is at index 11. Anything after field 24 is ignored.
  std::string_view fields[kLast - kFirst + 1];
  for (std::string_view& field : fields) {
    field = NextField(rest);
    if (field.empty()) return std::nullopt;
  }
  auto field = [&](int n) { return ToNumber(fields[n - kFirst]); };
  const auto user = field(14), system = field(15), start = field(22), vsize = field(23),
             rss = field(24);
  if (!user || !system || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{.user_ticks = *user,
                  .system_ticks = *system,
                  .start_ticks = *start,
                  .virtual_bytes = *vsize,
                  .resident_pages = *rss};
}

}  // namespace platform::process::internal
