/*
 * Checks how a point's nanosecond timestamp is derived from the span time, or the record time when
 * the span has none, and that points sharing a base get different timestamps. The offset separates
 * messages and the index separates the spans of one message.
 */
#include "service/point_time.hpp"

#include <gtest/gtest.h>

#include <set>

namespace service {
namespace {

TEST(PointTime, TheSpanTimeOrElseTheRecordTimeMovedOnByTheOffsetAndIndex) {
  struct Case {
    int64_t span_us;
    std::optional<int64_t> record_ms;
    int64_t offset;
    size_t index;
    int64_t want;
  };
  // With a span time, offset modulo a million is added as nanoseconds, and each index adds 317 to
  // the last three digits, wrapping at 1000 without a carry. With the record time, offset modulo
  // 1000 is added as microseconds and the index as nanoseconds: 1042 and 7 add 42007.
  const Case cases[] = {
      {1556604172355737, 1700000000000, 0, 0, 1556604172355737000},
      {1556604172355737, 1700000000000, 42, 0, 1556604172355737042},
      {1556604172355737, std::nullopt, 1042, 1, 1556604172355738359},  // 1 µs, 42 + 317 ns
      {1556604172355737, std::nullopt, 999999, 0, 1556604172356736999},
      {1556604172355737, std::nullopt, 999, 3, 1556604172355737950},  // (999 + 951) mod 1000
      {0, 1700000000000, 42, 0, 1700000000000042000},
      {0, 1700000000000, 1042, 7, 1700000000000042007},
      {-5, 1700000000000, 1, 0, 1700000000000001000},  // no usable span time
      {0, std::nullopt, 3, 2, 3002},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PointTimeNanos(c.span_us, c.record_ms, c.offset, c.index), c.want)
        << c.span_us << " " << c.offset << " " << c.index;
  }
}

// Messages of one partition that carry the same span time keep apart for a million offsets;
// the spans of one message too.
TEST(PointTime, PointsOfOnePartitionWithTheSameBaseKeepApart) {
  std::set<int64_t> seen;
  // The range crosses a multiple of a million, so the wrap is covered as well.
  for (int64_t offset = 5000; offset < 1'005'000; ++offset) {
    if (!seen.insert(PointTimeNanos(1556604172355737, 0, offset, 0)).second) {
      ADD_FAILURE() << offset;
      break;
    }
  }
  seen.clear();
  for (size_t index = 0; index < 100; ++index) {
    EXPECT_TRUE(seen.insert(PointTimeNanos(1556604172355737, 0, 77, index)).second) << index;
  }
  seen.clear();
  for (int64_t offset = 0; offset < 1000; ++offset) {
    for (size_t index = 0; index < 5; ++index) {
      EXPECT_TRUE(seen.insert(PointTimeNanos(0, 1700000000000, offset, index)).second);
    }
  }
}

}  // namespace
}  // namespace service
