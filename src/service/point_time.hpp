#pragma once
// The explicit time of a point on the HTTP path, derived from its message alone, so that a
// message processed twice (after a crash) gives its points the same times, which the store
// keeps once.
//
// The base is the span's timestamp (microseconds) where it has one (> 0), else the Kafka
// record's time stamp (milliseconds), else 0. A store keeps one point per series and time, so
// the base is moved on by what the record's offset and the span's index in the message give:
//  - span time: (offset / 1000) mod 1000 microseconds, plus (offset + 317 * index) mod 1000
//    nanoseconds: less than a millisecond in all;
//  - record time: (offset mod 1000) * 1000 + index mod 1000 nanoseconds, within its millisecond.
// So messages that carry one and the same span time (a replay, a synthetic load) keep apart for
// a million offsets of their partition. Two points of one partition share series and time only
// when their offsets agree modulo 1,000 and their span times differ by exactly the
// microseconds that their offsets' thousands do (or, for record times, when they share the
// millisecond as well): a real collision needs two spans of the same path and service, 1,000 or
// more messages apart, whose timestamps differ by just that. Points of different partitions
// have no offset order between them: two spans of the same path and service in two partitions
// collide when their times and offsets line up the same way, as unlikely, but not ruled out.
// Thread safety: a pure function.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace service {

int64_t PointTimeNanos(int64_t span_timestamp_us, std::optional<int64_t> record_timestamp_ms,
                       int64_t offset, size_t index);

}  // namespace service
