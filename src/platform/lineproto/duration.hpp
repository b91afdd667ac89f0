#pragma once
// Duration texts in the form "1.5h", "300ms", "2h45m", "10us" (also "µs" and "μs"), as the
// batch precision of a point batch is given: a sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), with an optional leading sign.
// "0" alone needs no unit.
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::lineproto {

// Nanoseconds of `text`, or nullopt when it is not a duration or does not fit in 64 bits.
std::optional<int64_t> ParseDuration(std::string_view text);

}  // namespace platform::lineproto
