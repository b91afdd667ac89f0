/*
 * Turns local date-time text with its offset into instants and back, so that table tests can
 * compare a scheduler's times as plain strings.
 */
#include "zone_time.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "zoneinfo.hpp"

namespace testing_support {

using namespace std::chrono;

std::unique_ptr<platform::base::TimeZone> NamedZone(const std::string& name) {
  platform::base::Result<std::unique_ptr<platform::base::TimeZone>> zone =
      testing_support::LoadTimeZone(name);
  if (!zone) throw std::runtime_error(zone.error().text);
  return std::move(zone).value();
}

platform::base::TimePoint LocalInstant(const std::string& local) {
  int y, mo, d, h, mi, s, off;
  char sign;
  // The sign is read as its own character, so the offset's digits stay a non-negative decimal:
  // "+0530" gives '+' and 530.
  if (std::sscanf(local.c_str(), "%d-%d-%d %d:%d:%d %c%d", &y, &mo, &d, &h, &mi, &s, &sign, &off) !=
      8) {
    throw std::invalid_argument(local);
  }
  // 530 splits into 5 hours and 30 minutes.
  const seconds offset = hours{off / 100} + minutes{off % 100};
  const platform::base::TimePoint naive =
      sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
  // Local time east of UTC runs ahead, so 00:00 +0100 is 23:00 UTC the day before.
  return sign == '-' ? naive + offset : naive - offset;
}

std::string LocalText(const platform::base::TimeZone& zone, platform::base::TimePoint t) {
  const platform::base::CivilTime c = zone.ToLocal(t);
  const long offset = c.utc_offset_seconds / 60;
  // Dividing a negative offset would put a second minus sign in the digits; -180 minutes prints as
  // "-0300".
  const long magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld%02ld", c.year, c.month,
                c.day, c.hour, c.minute, c.second, offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text;
}

}  // namespace testing_support
