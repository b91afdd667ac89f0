/*
 * Checks that zone data, either a system file or bytes built in memory, yields the right civil
 * time for given UTC instants, and that bad names and bytes give exact error texts. Each table row
 * goes through loading or parsing, then ToLocal, and the result is flattened to one string so that
 * date, time, offset and weekday are compared at once. A small writer of TZif bytes supplies input
 * whose transitions and footer the tests control, so those cases don't depend on the zone data
 * installed on the machine. The tests share no state and can run in any order.
 */
#include "zoneinfo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "support.hpp"

namespace testing_support {
namespace {

using platform::base::CivilTime;
using platform::base::Result;
using platform::base::TimePoint;
using platform::base::TimeZone;

using namespace std::chrono;

// "2019-03-31 00:59:59" read as UTC.
TimePoint Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  // The year has to come first, as its type selects the calendar's overloaded slash; the plain
  // numbers after it are then taken as month and day.
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

std::string Show(const CivilTime& t) {
  char text[64];
  // The offset is padded to six characters with its sign, so 3600 prints as +03600 and zero as
  // +00000; expected strings must use that width. Weekday 0 is Sunday.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %+06ld w%d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.utc_offset_seconds, t.weekday);
  return text;
}

TEST(LoadTimeZoneTest, ShowsTheCivilTimeOfTheSystemZones) {
  struct Case {
    const char* zone;
    TimePoint utc;
    const char* local;  // date, time, offset in seconds, weekday
  };
  // Most rows come in pairs one second apart around a change, to pin the exact instant at which
  // the offset switches. In Berlin 00:59:59 UTC is still +3600 and shows 01:59:59, while 01:00:00
  // UTC is +7200 and shows 03:00:00. The rows read the machine's own zone files, so these must be
  // installed, and recent enough to know that Brazil gave up daylight saving in 2019, or the 2030
  // row fails.
  for (const Case& c : {
           Case{"Asia/Shanghai", Utc(2019, 1, 2, 16, 0, 0), "2019-01-03 00:00:00 +28800 w4"},
           Case{"Asia/Shanghai", Utc(1988, 6, 1, 12, 0, 0), "1988-06-01 21:00:00 +32400 w3"},
           // Berlin, spring 2019: 02:00 CET becomes 03:00 CEST.
           Case{"Europe/Berlin", Utc(2019, 3, 31, 0, 59, 59), "2019-03-31 01:59:59 +03600 w0"},
           Case{"Europe/Berlin", Utc(2019, 3, 31, 1, 0, 0), "2019-03-31 03:00:00 +07200 w0"},
           // Berlin, autumn 2019: 03:00 CEST becomes 02:00 CET.
           Case{"Europe/Berlin", Utc(2019, 10, 27, 0, 59, 59), "2019-10-27 02:59:59 +07200 w0"},
           Case{"Europe/Berlin", Utc(2019, 10, 27, 1, 0, 0), "2019-10-27 02:00:00 +03600 w0"},
           // Far beyond the file's transitions: the footer rule decides.
           Case{"Europe/Berlin", Utc(2100, 3, 28, 0, 59, 59), "2100-03-28 01:59:59 +03600 w0"},
           Case{"Europe/Berlin", Utc(2100, 3, 28, 1, 0, 0), "2100-03-28 03:00:00 +07200 w0"},
           Case{"Europe/Berlin", Utc(2100, 10, 31, 1, 0, 0), "2100-10-31 02:00:00 +03600 w0"},
           // Sao Paulo, 2018-11-04: midnight never comes, 23:59:59 is followed by 01:00:00.
           Case{"America/Sao_Paulo", Utc(2018, 11, 4, 2, 59, 59), "2018-11-03 23:59:59 -10800 w6"},
           Case{"America/Sao_Paulo", Utc(2018, 11, 4, 3, 0, 0), "2018-11-04 01:00:00 -07200 w0"},
           // Sao Paulo, 2019-02-17: 00:00 -02 falls back to 23:00 -03 of the day before.
           Case{"America/Sao_Paulo", Utc(2019, 2, 17, 1, 59, 59), "2019-02-16 23:59:59 -07200 w6"},
           Case{"America/Sao_Paulo", Utc(2019, 2, 17, 2, 0, 0), "2019-02-16 23:00:00 -10800 w6"},
           Case{"America/Sao_Paulo", Utc(2030, 1, 1, 12, 0, 0), "2030-01-01 09:00:00 -10800 w2"},
           Case{"UTC", Utc(1969, 12, 31, 23, 59, 59), "1969-12-31 23:59:59 +00000 w3"},
       }) {
    Result<std::unique_ptr<TimeZone>> zone = LoadTimeZone(c.zone);
    // Must stay an ASSERT: the next line dereferences the zone, which exists only on success.
    ASSERT_TRUE(zone) << zone.error().text;
    EXPECT_EQ(Show((*zone)->ToLocal(c.utc)), c.local) << c.zone;
  }
}

TEST(LoadTimeZoneTest, RefusesNamesOutsideTheFolderAndMissingFiles) {
  struct Case {
    std::string name, error;
  };
  // The first four names are refused for their form, so their errors mention no file. Mars/Base is
  // well formed and gets as far as opening the file, which is why its text carries the full path.
  for (const Case& c : {
           Case{"", "time zone : invalid zone name"},
           Case{"/etc/passwd", "time zone /etc/passwd: invalid zone name"},
           Case{"../../etc/passwd", "time zone ../../etc/passwd: invalid zone name"},
           Case{"Europe/../../x", "time zone Europe/../../x: invalid zone name"},
           Case{"Mars/Base",
                "time zone Mars/Base: open /usr/share/zoneinfo/Mars/Base: no such file or "
                "directory"},
       }) {
    Result<std::unique_ptr<TimeZone>> zone = LoadTimeZone(c.name);
    ASSERT_FALSE(zone) << c.name;
    EXPECT_EQ(zone.error().text, c.error);
  }
}

// A TZif file of `version` with the given transitions (UTC seconds, each to offset index)
// among `offsets`, written in both the 32-bit and (from version 2 on) the 64-bit form.
std::string Tzif(char version, const std::vector<std::pair<int64_t, uint8_t>>& transitions,
                 const std::vector<int32_t>& offsets, const std::string& footer) {
  // Appends the low `bytes` bytes of v, highest first, as TZif is big-endian: 3600 in four bytes
  // becomes 00 00 0E 10. Negative values work because callers cast them to unsigned, which keeps
  // the two's complement bits.
  auto be = [](std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  // Builds one complete header and data block. Only the width of the transition times differs
  // between the two forms, so with time_size 4 the times must fit in 32 bits.
  auto block = [&](int time_size) {
    std::string out = "TZif";
    out.push_back(version);
    out.append(15, '\0');
    // The order of the counts is fixed by the format. The three zeros stand for the UT and
    // standard-time indicators and the leap seconds, so none of those arrays follow; the last
    // three must match the transitions, offsets and name bytes written below.
    for (uint64_t n :
         {size_t{0}, size_t{0}, size_t{0}, transitions.size(), offsets.size(), size_t{4}}) {
      be(out, n, 4);
    }
    // All times come first, then all type indexes, as two parallel arrays rather than as pairs.
    for (const auto& t : transitions) be(out, static_cast<uint64_t>(t.first), time_size);
    for (const auto& t : transitions) out.push_back(static_cast<char>(t.second));
    for (int32_t offset : offsets) {
      // A time type takes six bytes: the offset, a daylight saving flag and an index into the
      // names. Both trailing bytes are zero, so every type is standard time named ABC.
      be(out, static_cast<uint32_t>(offset), 4);
      out.push_back('\0');
      out.push_back('\0');
    }
    // The length 4 takes in the literal's closing NUL, which the format requires and the name
    // count of 4 includes.
    out.append("ABC", 4);
    return out;
  };
  std::string out = block(4);
  // Version 1 ends after the 32-bit block, so `footer` is ignored there. Later versions repeat the
  // whole block, header included, with 64-bit times.
  if (version != '\0') out += block(8) + "\n" + footer + "\n";
  return out;
}

TEST(ParseTzifTest, FollowsTheFooterRuleAfterTheLastTransition) {
  struct Case {
    std::string footer;
    TimePoint utc;
    const char* local;
  };
  // POSIX offsets count westwards, so EST5 is -18000. With M3.2.0 the change falls on the second
  // Sunday of March at 02:00 local time by default, which is 07:00 UTC on 2030-03-10. In the
  // all-year rule, 04:30 UTC on 1 January precedes that year's start at 05:00 UTC, so the daylight
  // saving period begun in 2029 must still apply.
  for (const Case& c : {
           Case{"EST5EDT,M3.2.0,M11.1.0", Utc(2030, 3, 10, 6, 59, 59),
                "2030-03-10 01:59:59 -18000 w0"},
           Case{"EST5EDT,M3.2.0,M11.1.0", Utc(2030, 3, 10, 7, 0, 0),
                "2030-03-10 03:00:00 -14400 w0"},
           Case{"EST5EDT,M3.2.0,M11.1.0", Utc(2030, 11, 3, 5, 59, 59),
                "2030-11-03 01:59:59 -14400 w0"},
           Case{"EST5EDT,M3.2.0,M11.1.0", Utc(2030, 11, 3, 6, 0, 0),
                "2030-11-03 01:00:00 -18000 w0"},
           // No rule: the United States rule applies.
           Case{"EST5EDT", Utc(2030, 7, 1, 12, 0, 0), "2030-07-01 08:00:00 -14400 w1"},
           // Southern hemisphere, half-hour offsets and a named DST offset.
           Case{"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", Utc(2030, 1, 15, 0, 0, 0),
                "2030-01-15 11:00:00 +39600 w2"},
           Case{"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", Utc(2030, 6, 15, 0, 0, 0),
                "2030-06-15 10:30:00 +37800 w6"},
           // Day-of-year forms and a change at 24:00 of the local day, as Chile uses.
           Case{"<-04>4<-03>,M9.1.6/24,M4.1.6/24", Utc(2030, 9, 8, 3, 59, 59),
                "2030-09-07 23:59:59 -14400 w6"},
           Case{"<-04>4<-03>,M9.1.6/24,M4.1.6/24", Utc(2030, 9, 8, 4, 0, 0),
                "2030-09-08 01:00:00 -10800 w0"},
           Case{"XXX3YYY,J60/0,300/0", Utc(2031, 3, 1, 3, 0, 0), "2031-03-01 01:00:00 -07200 w6"},
           Case{"XXX3YYY,J60/0,300/0", Utc(2031, 2, 28, 23, 0, 0), "2031-02-28 20:00:00 -10800 w5"},
           // Daylight saving all year round.
           Case{"EST5EDT,0/0,J365/25", Utc(2030, 1, 1, 4, 30, 0), "2030-01-01 00:30:00 -14400 w2"},
           Case{"<-03>3", Utc(2030, 1, 1, 3, 0, 0), "2030-01-01 00:00:00 -10800 w2"},
       }) {
    // Transitions in 2000 and 2001, the first to an offset that the footer does not name:
    // the footer takes over only after the last one.
    Result<std::unique_ptr<TimeZone>> zone =
        ParseTzif(Tzif('2', {{946684800, 1}, {978307200, 0}}, {0, 12345}, c.footer));
    ASSERT_TRUE(zone) << c.footer << ": " << zone.error().text;
    EXPECT_EQ(Show((*zone)->ToLocal(c.utc)), c.local) << c.footer;
    // One second before the first transition, where the first listed offset, 0, applies.
    EXPECT_EQ(Show((*zone)->ToLocal(Utc(1999, 12, 31, 23, 59, 59))),
              "1999-12-31 23:59:59 +00000 w5")
        << c.footer;
    // Between the two transitions the file's own offset wins over the footer: 12345 seconds are
    // 3:25:45.
    EXPECT_EQ(Show((*zone)->ToLocal(Utc(2000, 6, 1, 0, 0, 0))), "2000-06-01 03:25:45 +12345 w4")
        << c.footer;
  }
}

TEST(ParseTzifTest, ReadsVersionOneAndRefusesBrokenData) {
  Result<std::unique_ptr<TimeZone>> v1 = ParseTzif(Tzif('\0', {{0, 1}}, {3600, 7200}, ""));
  ASSERT_TRUE(v1) << v1.error().text;
  EXPECT_EQ(Show((*v1)->ToLocal(Utc(1969, 12, 31, 23, 0, 0))), "1970-01-01 00:00:00 +03600 w4");
  // With no footer, the offset of the last transition stays in force indefinitely.
  EXPECT_EQ(Show((*v1)->ToLocal(Utc(2030, 1, 1, 0, 0, 0))), "2030-01-01 02:00:00 +07200 w2");

  // The cuts below count back from the end of these bytes. The footer with its two newlines is 7
  // bytes, so dropping 7 removes it whole, dropping 1 loses only the closing newline, and dropping
  // 12 also takes the name and one byte of the time type.
  const std::string good = Tzif('2', {{0, 0}}, {3600}, "CET-1");
  struct Case {
    std::string name, data, error;
  };
  for (const Case& c : {
           Case{"empty", "", "not a TZif file"},
           Case{"bad magic", "TZiX" + good.substr(4), "not a TZif file"},
           Case{"cut in the 64-bit block", good.substr(0, good.size() - 12), "truncated TZif data"},
           Case{"no footer", good.substr(0, good.size() - 7), "TZif footer missing"},
           Case{"unterminated footer", good.substr(0, good.size() - 1), "TZif footer unterminated"},
           Case{"bad footer", Tzif('2', {}, {0}, "CET-1CEST,M13.1.0,M10.5.0"),
                "bad footer rule \"CET-1CEST,M13.1.0,M10.5.0\""},
           Case{"three-letter name", Tzif('2', {}, {0}, "UTC0"), ""},
           Case{"two-letter name", Tzif('2', {}, {0}, "AB0"), "bad footer rule \"AB0\""},
           Case{"transition to no type", Tzif('2', {{0, 3}}, {0}, ""),
                "TZif transition names no time type"},
           Case{"unordered", Tzif('2', {{10, 0}, {5, 0}}, {0}, ""),
                "TZif transitions out of order"},
       }) {
    Result<std::unique_ptr<TimeZone>> zone = ParseTzif(c.data);
    // An empty error marks input that must be accepted; it sets the three-letter name, the
    // shortest allowed, against the refused two-letter one.
    if (c.error.empty()) {
      EXPECT_TRUE(zone) << c.name << ": " << zone.error().text;
    } else {
      ASSERT_FALSE(zone) << c.name;
      EXPECT_EQ(zone.error().text, c.error) << c.name;
    }
  }
}

TEST(LoadTimeZoneTest, ReadsFromTheGivenFolder) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Test");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before LoadTimeZone reads it.
  std::ofstream(dir.path() / "Test" / "Plus5") << Tzif('2', {}, {18000}, "<+05>-5");
  Result<std::unique_ptr<TimeZone>> zone = LoadTimeZone("Test/Plus5", dir.path());
  ASSERT_TRUE(zone) << zone.error().text;
  EXPECT_EQ(Show((*zone)->ToLocal(Utc(2030, 1, 1, 0, 0, 0))), "2030-01-01 05:00:00 +18000 w2");
}

}  // namespace
}  // namespace testing_support
