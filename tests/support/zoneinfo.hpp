#pragma once
// Named time zones read from TZif files (RFC 8536), so that tests can work in a zone other than
// the process's own without touching TZ. The service itself uses the process's local zone
// (platform/base/clock.hpp); only tests need others.
//
// Version 1 files are read from their 32-bit section; version 2 and later from their 64-bit
// section, and instants after the last transition follow the file's footer rule (a POSIX TZ
// string such as "CET-1CEST,M3.5.0,M10.5.0/3"). Leap-second records are skipped: like the
// system's clock, this counts POSIX seconds.
//
// Thread safety: a loaded zone is immutable; ToLocal may be called from any thread.

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"

namespace testing_support {

inline constexpr std::string_view kZoneinfoDir = "/usr/share/zoneinfo";

// The zone `name` ("Europe/Berlin", "UTC") from the TZif file of that name below `dir`. The name
// must be a relative path that does not leave `dir` (no "..", no leading "/"). Error texts, e.g.
// "time zone Mars/Base: open /usr/share/zoneinfo/Mars/Base: no such file or directory".
platform::base::Result<std::unique_ptr<platform::base::TimeZone>> LoadTimeZone(
    std::string_view name, const std::filesystem::path& dir = kZoneinfoDir);

// The zone held in the TZif bytes `data`. Errors name what is wrong ("not a TZif file",
// "truncated TZif data", "bad footer rule ...").
platform::base::Result<std::unique_ptr<platform::base::TimeZone>> ParseTzif(std::string_view data);

}  // namespace testing_support
