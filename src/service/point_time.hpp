#pragma once
// The explicit time of a point on the HTTP path, derived from its message alone, so that a
// message processed twice (after a crash) gives its points the same times, which the store
// keeps once.
//
// The base is the span's timestamp (microseconds) where it has one (> 0), else the Kafka
// record's time stamp (milliseconds), else 0. A store keeps one point per series and time, so
// the nanoseconds below the base's unit are filled from the record's offset and the span's
// index in the message:
//  - span time: (offset + 317 * index) mod 1000 nanoseconds, within the span's microsecond;
//  - record time: (offset mod 1000) * 1000 + index mod 1000 nanoseconds, within its millisecond.
// Two points of one partition therefore share series and time only if they share the base as
// well, and then only if their offsets differ by a multiple of 1,000 (for span times, with the
// index's term making up the difference): messages at least 1,000 apart in one partition whose
// spans carry the same microsecond and the same path and service. Points of different
// partitions have no offset order between them: two spans of the same path and service with the
// same microsecond, in two partitions, whose offsets agree modulo 1,000, would collide.
//
// Thread safety: a pure function.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace service {

int64_t PointTimeNanos(int64_t span_timestamp_us, std::optional<int64_t> record_timestamp_ms,
                       int64_t offset, size_t index);

}  // namespace service
