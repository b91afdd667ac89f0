#pragma once
// Conversion of JSON number literals to integers.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::json {

// The value of `literal` when it is written as a whole decimal number (no fraction, no
// exponent) within the signed 64-bit range; "-0" is 0. Empty for anything else.
// REQUIRES: `literal` is a well-formed JSON number (as Reader::ReadNumber returns it).
std::optional<int64_t> ParseInt64(std::string_view literal);

}  // namespace platform::json
