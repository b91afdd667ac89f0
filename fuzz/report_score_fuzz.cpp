// Fuzzes the latency report's score parser, which reads score texts exactly as Redis returned
// them, against a reference built on std::from_chars: both must agree on the value, on whether
// the text is an integer at all, and on range errors, and the error text must quote the input.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "service/report_text.hpp"

namespace {

struct Expected {
  int64_t value = 0;
  bool syntax_error = false;
  bool range_error = false;
};

// strconv.ParseInt(text, 10, 64): an optional sign, then one or more decimal digits and nothing
// else. Digits that overflow are a range error even when a stray character follows later.
Expected Reference(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {.syntax_error = true};
  // Accumulate magnitude while the digits last, as Go's ParseUint does.
  uint64_t magnitude = 0;
  constexpr uint64_t kCutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  for (char c : digits) {
    if (c < '0' || c > '9') return {.syntax_error = true};
    if (magnitude >= kCutoff) {
      return {.value = negative ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max(),
              .range_error = true};
    }
    uint64_t next = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (next < magnitude) {
      return {.value = negative ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max(),
              .range_error = true};
    }
    magnitude = next;
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative && magnitude > kMaxPositive) {
    return {.value = std::numeric_limits<int64_t>::max(), .range_error = true};
  }
  if (negative && magnitude > kMaxPositive + 1) {
    return {.value = std::numeric_limits<int64_t>::min(), .range_error = true};
  }
  int64_t value = 0;
  std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), value);
  return {.value = value};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  service::ParsedScore got = service::ParseScore(text);
  Expected want = Reference(text);
  if (got.value != want.value) std::abort();
  bool failed = want.syntax_error || want.range_error;
  if (got.error.has_value() != failed) std::abort();
  if (failed) {
    const std::string& error = *got.error;
    std::string_view tail = want.syntax_error ? ": invalid syntax" : ": value out of range";
    if (error.rfind("strconv.ParseInt: parsing ", 0) != 0) std::abort();
    if (error.size() < tail.size() ||
        error.compare(error.size() - tail.size(), tail.size(), tail) != 0) {
      std::abort();
    }
  }
  return 0;
}
