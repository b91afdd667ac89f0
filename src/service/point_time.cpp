#include "service/point_time.hpp"

namespace service {
namespace {

// A prime that spreads the spans of one message over the nanoseconds of a microsecond.
constexpr int64_t kIndexStride = 317;

int64_t Mod(int64_t value, int64_t modulus) {
  const int64_t r = value % modulus;
  return r < 0 ? r + modulus : r;
}

}  // namespace

int64_t PointTimeNanos(int64_t span_timestamp_us, std::optional<int64_t> record_timestamp_ms,
                       int64_t offset, size_t index) {
  const int64_t i = static_cast<int64_t>(index % 1000);
  // Span times beyond the 64-bit nanosecond range (year 2262) fall back to the record's time.
  if (span_timestamp_us > 0 && span_timestamp_us < INT64_MAX / 1000 - 1000) {
    const int64_t micros = Mod(offset / 1000, 1000);
    return (span_timestamp_us + micros) * 1000 + Mod(offset + kIndexStride * i, 1000);
  }
  const int64_t base_ms = record_timestamp_ms.value_or(0);
  return base_ms * 1'000'000 + Mod(offset, 1000) * 1000 + i;
}

}  // namespace service
