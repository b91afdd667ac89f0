/*
 * Reads compiled time zone files (TZif) and turns UTC instants into civil time. LoadTimeZone
 * checks the name, reads the file and hands its bytes to ParseTzif, which validates header,
 * transitions, offsets and footer before it builds a TzifZone. The zone answers a lookup by binary
 * search in the transition table, and from the last transition on by the footer's POSIX rule, if
 * there is one. RuleParser turns that footer text into a PosixRule, which works out the
 * daylight-saving periods around an instant. Parsing errors come back as Result values, and
 * LoadTimeZone puts the zone's name in front of them.
 */
#include "zoneinfo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errno_text.hpp"
#include "platform/base/unique_fd.hpp"

namespace testing_support {

using platform::base::CivilTime;
using platform::base::ErrnoText;
using platform::base::Error;
using platform::base::Result;
using platform::base::TimePoint;
using platform::base::TimeZone;
using platform::base::UniqueFd;

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr std::string_view kMagic = "TZif";
// 4 bytes of magic, 1 of version, 15 skipped and six 4-byte counts: 4 + 1 + 15 + 24 = 44.
constexpr size_t kHeaderBytes = 44;
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
constexpr int64_t kSecondsPerHour = 60 * 60;
// POSIX rule times may reach 167 hours either way (RFC 8536 section 3.3.1).
constexpr int64_t kMaxRuleHours = 167;
// An inclusive limit for the hours of a footer offset, but an exclusive one for offsets in the
// data block.
constexpr int64_t kMaxOffsetHours = 24;
constexpr int64_t kDefaultRuleTime = 2 * kSecondsPerHour;
constexpr size_t kMaxZoneFileBytes = 1 << 20;

// The day since the epoch that `epoch_seconds` falls on, rounding down for instants before 1970.
int64_t DayNumber(int64_t epoch_seconds) {
  // Plain division would round towards zero and put -1 on day 0. Here -1 and -86400 both give day
  // -1, and -86401 gives -2.
  return epoch_seconds >= 0 ? epoch_seconds / kSecondsPerDay
                            : -((-epoch_seconds - 1) / kSecondsPerDay) - 1;
}

// Civil time of `local_seconds` (seconds since the epoch, shifted into the zone already).
CivilTime CivilFromLocalSeconds(int64_t local_seconds, int64_t utc_offset) {
  const int64_t day_number = DayNumber(local_seconds);
  // Because the day is rounded down, this lies in 0..86399 before 1970 too: -1 gives day -1 and
  // second 86399, which is 1969-12-31 23:59:59.
  const int64_t second_of_day = local_seconds - day_number * kSecondsPerDay;
  const sys_days day{days{day_number}};
  const std::chrono::year_month_day date{day};
  return CivilTime{.year = static_cast<int>(date.year()),
                   .month = static_cast<int>(static_cast<unsigned>(date.month())),
                   .day = static_cast<int>(static_cast<unsigned>(date.day())),
                   .hour = static_cast<int>(second_of_day / kSecondsPerHour),
                   .minute = static_cast<int>(second_of_day / 60 % 60),
                   .second = static_cast<int>(second_of_day % 60),
                   .weekday = static_cast<int>(std::chrono::weekday{day}.c_encoding()),
                   .utc_offset_seconds = static_cast<long>(utc_offset)};
}

int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}
      .time_since_epoch()
      .count();
}

bool IsLeap(int year) { return std::chrono::year{year}.is_leap(); }

// One date form of a POSIX TZ rule: "Jn", "n" or "Mm.w.d", with the local time of day at which
// the change happens.
struct RuleDate {
  // The kind decides how day is read, and week and month count for kMonthWeekDay alone.
  enum class Kind { kJulianNoLeap, kZeroBasedDay, kMonthWeekDay };
  Kind kind = Kind::kMonthWeekDay;
  int day = 0;  // Jn: 1..365; n: 0..365; Mm.w.d: weekday 0..6
  int week = 0;
  int month = 0;
  int64_t time = kDefaultRuleTime;

  // Seconds from the start of `year` (in local time) to the change.
  int64_t SecondsIntoYear(int year) const {
    int64_t yday = 0;
    switch (kind) {
      case Kind::kJulianNoLeap:
        yday = day - 1;
        // The Jn form never counts 29 February, so J60 is 1 March in all years: zero-based day 59
        // in a common year, 60 in a leap year.
        if (IsLeap(year) && day >= 60) ++yday;
        break;
      case Kind::kZeroBasedDay:
        // This form does count 29 February: day 59 is that date in a leap year and 1 March
        // otherwise.
        yday = day;
        break;
      case Kind::kMonthWeekDay: {
        const int64_t first = DaysFromCivil(year, static_cast<unsigned>(month), 1);
        const unsigned first_weekday = std::chrono::weekday{sys_days{days{first}}}.c_encoding();
        // Finds the first such weekday of the month, then adds whole weeks. M3.2.0 in 2024: 1
        // March is a Friday (5), so 1 + (0 - 5 + 7) % 7 + 7 = 10, the second Sunday.
        int64_t mday = 1 + (day - static_cast<int>(first_weekday) + 7) % 7 + (week - 1) * 7;
        const auto last = std::chrono::year_month_day_last{
            std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
            std::chrono::last};
        // Week 5 means the last such weekday. M10.5.0 in 2024 first gives 34, past the 31st, and
        // so becomes 27. One step back is enough, as mday is at most 35 and 28 exists in all
        // months.
        if (mday > static_cast<int64_t>(static_cast<unsigned>(last.day()))) mday -= 7;
        yday = first + mday - 1 - DaysFromCivil(year, 1, 1);
        break;
      }
    }
    // The time can be negative or longer than a day, so the change may land on a neighbouring
    // date, or even outside the year.
    return yday * kSecondsPerDay + time;
  }
};

// A POSIX TZ string as TZif footers hold it: standard offset, and optionally a daylight-saving
// offset with the rule for when it applies.
struct PosixRule {
  int64_t std_offset = 0;  // east of UTC, seconds
  std::optional<int64_t> dst_offset;
  RuleDate start, end;

  int64_t OffsetAt(int64_t utc) const {
    if (!dst_offset) return std_offset;
    const int year =
        static_cast<int>(std::chrono::year_month_day{sys_days{days{DayNumber(utc)}}}.year());
    // A period of daylight saving that begins in one year may end in the next (southern
    // hemisphere, or all year round), so the periods begun in the years around `utc` count.
    for (int begun = year - 1; begun <= year + 1; ++begun) {
      const int64_t from = StartUtc(begun);
      int64_t until = EndUtc(begun);
      // When the end falls earlier in the year than the start, as with October to April, the
      // period closes in the following year.
      if (until <= from) until = EndUtc(begun + 1);
      // Half-open: the start instant already has daylight time, the end instant is back on
      // standard time.
      if (utc >= from && utc < until) return *dst_offset;
    }
    return std_offset;
  }

  // The changes as UTC seconds: the start is given in standard time, the end in daylight time.
  int64_t StartUtc(int year) const {
    // New York 2024 starts at 02:00 standard time, and subtracting -18000 gives 07:00 UTC.
    return DaysFromCivil(year, 1, 1) * kSecondsPerDay + start.SecondsIntoYear(year) - std_offset;
  }
  // It ends at 02:00 daylight time, and subtracting -14400 gives 06:00 UTC. Requires dst_offset to
  // be set; OffsetAt returns early when it is not.
  int64_t EndUtc(int year) const {
    return DaysFromCivil(year, 1, 1) * kSecondsPerDay + end.SecondsIntoYear(year) - *dst_offset;
  }
};

// A cursor over the footer text, for the small grammar of POSIX TZ strings.
class RuleParser {
 public:
  explicit RuleParser(std::string_view text) : text_(text) {}

  // Reads name, offset, then optionally a second name, its offset and two dates.
  // "CET-1CEST,M3.5.0,M10.5.0/3" gives a standard offset of 3600, a daylight offset of 7200, a
  // start at 02:00 and an end at 03:00.
  std::optional<PosixRule> Parse() {
    PosixRule rule;
    if (!Name()) return std::nullopt;
    std::optional<int64_t> std_west = Offset(kMaxOffsetHours);
    if (!std_west) return std::nullopt;
    // POSIX counts offsets as positive to the west, the reverse of this struct: "EST5" reads as
    // 18000 and is stored as -18000.
    rule.std_offset = -*std_west;
    if (AtEnd()) return rule;
    if (!Name()) return std::nullopt;
    // Daylight time is one hour ahead unless the text gives its own offset, which then replaces
    // this.
    rule.dst_offset = rule.std_offset + kSecondsPerHour;
    if (!AtEnd() && Peek() != ',') {
      std::optional<int64_t> dst_west = Offset(kMaxOffsetHours);
      if (!dst_west) return std::nullopt;
      rule.dst_offset = -*dst_west;
    }
    if (AtEnd()) {
      // No rule given: the United States rule, as the C library assumes.
      rule.start = RuleDate{.kind = RuleDate::Kind::kMonthWeekDay, .day = 0, .week = 2, .month = 3};
      rule.end = RuleDate{.kind = RuleDate::Kind::kMonthWeekDay, .day = 0, .week = 1, .month = 11};
      return rule;
    }
    if (!Take(',')) return std::nullopt;
    std::optional<RuleDate> start = Date();
    if (!start || !Take(',')) return std::nullopt;
    std::optional<RuleDate> end = Date();
    // Anything left after the second date makes the whole rule invalid.
    if (!end || !AtEnd()) return std::nullopt;
    rule.start = *start;
    rule.end = *end;
    return rule;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  // The '\0' at the end is neither letter nor digit, so the scanning loops stop there without a
  // bounds check of their own.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // A zone abbreviation: three or more letters, or <...> of letters, digits, '+' and '-'.
  bool Name() {
    const size_t begin = pos_;
    if (Take('<')) {
      while (!AtEnd() && Peek() != '>') {
        const char c = Peek();
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-') return false;
        ++pos_;
      }
      // begin points at the '<', so 4 characters here mean a name of at least three, as in
      // "<+03>".
      return pos_ - begin >= 4 && Take('>');
    }
    while (IsAlpha(Peek())) ++pos_;
    return pos_ - begin >= 3;
  }

  std::optional<int64_t> Number(int64_t max) {
    if (!IsDigit(Peek())) return std::nullopt;
    int64_t value = 0;
    while (IsDigit(Peek())) {
      value = value * 10 + (text_[pos_++] - '0');
      // Checked after each digit, so a long run of digits is refused before value can overflow.
      if (value > max) return std::nullopt;
    }
    return value;
  }

  // [+|-]hh[:mm[:ss]], in seconds; the sign is kept as written.
  std::optional<int64_t> Offset(int64_t max_hours) {
    int64_t sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      Take('+');
    }
    std::optional<int64_t> hours = Number(max_hours);
    if (!hours) return std::nullopt;
    int64_t total = *hours * kSecondsPerHour;
    if (Take(':')) {
      std::optional<int64_t> minutes = Number(59);
      if (!minutes) return std::nullopt;
      total += *minutes * 60;
      if (Take(':')) {
        std::optional<int64_t> secs = Number(59);
        if (!secs) return std::nullopt;
        total += *secs;
      }
    }
    // The sign covers the whole sum: "-1:30" is -(3600 + 1800) = -5400.
    return sign * total;
  }

  std::optional<RuleDate> Date() {
    RuleDate date;
    if (Take('J')) {
      std::optional<int64_t> n = Number(365);
      if (!n || *n < 1) return std::nullopt;
      date.kind = RuleDate::Kind::kJulianNoLeap;
      date.day = static_cast<int>(*n);
    } else if (Take('M')) {
      std::optional<int64_t> month = Number(12);
      if (!month || *month < 1 || !Take('.')) return std::nullopt;
      std::optional<int64_t> week = Number(5);
      if (!week || *week < 1 || !Take('.')) return std::nullopt;
      std::optional<int64_t> weekday = Number(6);
      if (!weekday) return std::nullopt;
      date.kind = RuleDate::Kind::kMonthWeekDay;
      date.month = static_cast<int>(*month);
      date.week = static_cast<int>(*week);
      date.day = static_cast<int>(*weekday);
    } else {
      std::optional<int64_t> n = Number(365);
      if (!n) return std::nullopt;
      date.kind = RuleDate::Kind::kZeroBasedDay;
      date.day = static_cast<int>(*n);
    }
    // Without a "/time" part the date keeps its default of 02:00. The time may carry a sign and
    // run past 24 hours.
    if (Take('/')) {
      std::optional<int64_t> time = Offset(kMaxRuleHours);
      if (!time) return std::nullopt;
      date.time = *time;
    }
    return date;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Relies on transitions_ being sorted and offsets_after_ having the same length; ParseTzif ensures
// both before it constructs one.
class TzifZone final : public TimeZone {
 public:
  TzifZone(std::vector<int64_t> transitions, std::vector<int64_t> offsets_after,
           int64_t offset_before, std::optional<PosixRule> footer)
      : transitions_(std::move(transitions)),
        offsets_after_(std::move(offsets_after)),
        offset_before_(offset_before),
        footer_(std::move(footer)) {}

  CivilTime ToLocal(TimePoint when) const override {
    // floor and not a truncating cast, so half a second before the epoch belongs to second -1, not
    // 0.
    const int64_t utc = std::chrono::floor<seconds>(when).time_since_epoch().count();
    const int64_t offset = OffsetAt(utc);
    return CivilFromLocalSeconds(utc + offset, offset);
  }

 private:
  int64_t OffsetAt(int64_t utc) const {
    // The footer takes over at the last transition itself, and covers all time when the table is
    // empty.
    if (footer_ && (transitions_.empty() || utc >= transitions_.back())) {
      return footer_->OffsetAt(utc);
    }
    // Finds the first transition later than utc, so the one before it is in force. With
    // transitions at 100 and 200, 99 gives offset_before_, while 100 and 199 give
    // offsets_after_[0]. Without a footer, the last offset holds from 200 on.
    auto after = std::upper_bound(transitions_.begin(), transitions_.end(), utc);
    if (after == transitions_.begin()) return offset_before_;
    return offsets_after_[static_cast<size_t>(after - transitions_.begin() - 1)];
  }

  std::vector<int64_t> transitions_;    // ascending UTC seconds
  std::vector<int64_t> offsets_after_;  // offset in force from each transition on
  int64_t offset_before_;
  std::optional<PosixRule> footer_;
};

// Big-endian reads over the file's bytes; every read is bounds-checked by the caller through
// Has().
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}
  // Written as a subtraction so that a huge n can't overflow a sum; this needs pos_ never to pass
  // the end, hence Has() before each read.
  bool Has(size_t n) const { return data_.size() - pos_ >= n; }
  size_t pos() const { return pos_; }
  void Skip(size_t n) { pos_ += n; }
  std::string_view Bytes(size_t n) {
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  uint8_t U8() { return static_cast<uint8_t>(data_[pos_++]); }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | U8();
    return v;
  }
  // Going through int32_t keeps the sign when widening: 0xFFFFB9B0 becomes -18000.
  int64_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | U8();
    return static_cast<int64_t>(v);
  }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// The fields stand in the order of the header's counts, because ReadHeader fills them by position.
struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;

  // Size of the block after a header; time_size is 4 or 8. With 2 transitions, 2 types, 8 name
  // characters, no other entries and 8-byte times: 16 + 2 + 12 + 8 = 38.
  size_t DataBytes(size_t time_size) const {
    return size_t{time} * time_size + time + size_t{type} * 6 + chars +
           size_t{leap} * (time_size + 4) + isstd + isut;
  }
};

Error Bad(std::string text) { return Error{.text = std::move(text)}; }

Result<Counts> ReadHeader(ByteReader& in, char* version) {
  if (!in.Has(kHeaderBytes) || in.Bytes(kMagic.size()) != kMagic) return Bad("not a TZif file");
  *version = static_cast<char>(in.U8());
  in.Skip(15);
  // Braces guarantee evaluation from left to right, so the six reads follow the file's order;
  // function arguments would not promise that.
  Counts c{in.U32(), in.U32(), in.U32(), in.U32(), in.U32(), in.U32()};
  // ParseTzif takes the first type as the offset before any transition, so there has to be one.
  if (c.type == 0) return Bad("TZif data without time types");
  if ((c.isut != 0 && c.isut != c.type) || (c.isstd != 0 && c.isstd != c.type)) {
    return Bad("inconsistent TZif counts");
  }
  return c;
}

}  // namespace

Result<std::unique_ptr<TimeZone>> ParseTzif(std::string_view data) {
  ByteReader in(data);
  char version = 0;
  Result<Counts> counts = ReadHeader(in, &version);
  if (!counts) return counts.error();
  size_t time_size = 4;
  if (version != '\0') {
    // Version 2 and later: skip the 32-bit block, read the 64-bit one.
    if (!in.Has(counts->DataBytes(4))) return Bad("truncated TZif data");
    in.Skip(counts->DataBytes(4));
    char version2 = 0;
    counts = ReadHeader(in, &version2);
    if (!counts) return counts.error();
    time_size = 8;
  }
  const Counts c = *counts;
  // Checked before the vectors are sized, so a false count can't ask for more memory than the data
  // accounts for, and the reads below stay in bounds.
  if (!in.Has(c.DataBytes(time_size))) return Bad("truncated TZif data");

  std::vector<int64_t> transitions(c.time);
  for (int64_t& t : transitions) t = time_size == 8 ? in.I64() : in.I32();
  // The binary search in TzifZone needs this order. Equal times are accepted.
  if (!std::is_sorted(transitions.begin(), transitions.end())) {
    return Bad("TZif transitions out of order");
  }
  std::vector<uint8_t> type_of(c.time);
  for (uint8_t& type : type_of) {
    type = in.U8();
    // The value becomes an index into type_offsets further down, so it has to be in range.
    if (type >= c.type) return Bad("TZif transition names no time type");
  }
  std::vector<int64_t> type_offsets(c.type);
  for (int64_t& offset : type_offsets) {
    offset = in.I32();
    in.Skip(2);  // is-DST flag and designation index: not needed for civil time
    if (offset <= -kMaxOffsetHours * kSecondsPerHour ||
        offset >= kMaxOffsetHours * kSecondsPerHour) {
      return Bad("TZif offset out of range");
    }
  }
  // Passes over names, leap seconds and indicators, which civil time does not use here, to leave
  // the reader exactly at the footer.
  in.Skip(c.chars + size_t{c.leap} * (time_size + 4) + c.isstd + c.isut);

  std::vector<int64_t> offsets_after(c.time);
  for (size_t i = 0; i < offsets_after.size(); ++i) offsets_after[i] = type_offsets[type_of[i]];

  std::optional<PosixRule> footer;
  // Version 1 data ends with its block; later versions carry a footer line between two newlines.
  if (version != '\0') {
    std::string_view rest = in.Rest();
    if (rest.empty() || rest.front() != '\n') return Bad("TZif footer missing");
    rest.remove_prefix(1);
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return Bad("TZif footer unterminated");
    const std::string_view text = rest.substr(0, end);
    // An empty footer is valid and means no rule: the last transition's offset then stays in
    // force.
    if (!text.empty()) {
      footer = RuleParser(text).Parse();
      if (!footer) return Bad("bad footer rule \"" + std::string(text) + "\"");
    }
  }
  return std::unique_ptr<TimeZone>(std::make_unique<TzifZone>(
      std::move(transitions), std::move(offsets_after), type_offsets[0], std::move(footer)));
}

Result<std::unique_ptr<TimeZone>> LoadTimeZone(std::string_view name,
                                               const std::filesystem::path& dir) {
  const std::string prefix = "time zone " + std::string(name) + ": ";
  const std::filesystem::path relative(name);
  // A NUL inside the name would cut the path short at open, so such a name is refused too.
  bool escapes = name.empty() || relative.is_absolute() || name.find('\0') != name.npos;
  // Compares whole path components: "a/../b" is refused, while "a..b" is an ordinary name.
  for (const std::filesystem::path& part : relative) escapes = escapes || part == "..";
  if (escapes) return Bad(prefix + "invalid zone name");

  const std::filesystem::path path = dir / relative;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved at once, since building the message may change errno.
    const int code = errno;
    return Error{.text = prefix + "open " + path.string() + ": " + ErrnoText(code), .code = code};
  }
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      return Error{.text = prefix + "read " + path.string() + ": " + ErrnoText(code), .code = code};
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the limit is held in memory.
    if (data.size() > kMaxZoneFileBytes) return Bad(prefix + "file too large");
  }
  Result<std::unique_ptr<TimeZone>> zone = ParseTzif(data);
  if (!zone) return Bad(prefix + zone.error().text);
  return zone;
}

}  // namespace testing_support
