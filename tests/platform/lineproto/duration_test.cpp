/*
 * Runs a table of duration texts through ParseDuration, then replays the texts that start with
 * "1", without that digit, as batch precisions through PointBatch::Make. The parser and the batch
 * factory are thereby held to the same values and the same refusals. Two further tests cover the
 * precision a batch gets when none is given, and how RoundTime picks a multiple.
 */
#include "platform/lineproto/duration.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/lineproto/point.hpp"

namespace platform::lineproto {
namespace {

struct DurationCase {
  const char* text;
  std::optional<int64_t> nanos;
};

// A batch precision p is accepted when "1" followed by p reads as a duration, so every case
// that starts with "1" is also checked as the precision that follows the "1".
TEST(ParseDuration, TableAndBatchPrecision) {
  // The sign covers the whole sum: "-9223372036854775807ns1ns" adds up to 2^63 and is then negated
  // to INT64_MIN, while the same magnitude without the minus is refused. Digits below a nanosecond
  // are dropped, so "1.0000000001ns" is 1.
  const DurationCase cases[] = {
      {"0", 0},
      {"1ns", 1},
      {"1us", 1'000},
      {"1\xC2\xB5s", 1'000},
      {"1\xCE\xBCs", 1'000},
      {"1ms", 1'000'000},
      {"1s", 1'000'000'000},
      {"1m", 60'000'000'000},
      {"1h", 3'600'000'000'000},
      {"15s", 15'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"1.0000000001ns", 1},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      // Sums of terms: overflow past 2^63 is refused, never wrapped.
      {"9223372036854775808ns9223372036854775808ns", std::nullopt},
      {"-9223372036854775808ns9223372036854775808ns", std::nullopt},
      {"9223372036854775807ns1ns", std::nullopt},
      {"-9223372036854775807ns1ns", INT64_MIN},
      {"-9223372036854775808ns1ns", std::nullopt},
      {"4611686018427387904ns4611686018427387904ns", std::nullopt},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"2562047h47m16.854775808s", std::nullopt},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"10", std::nullopt},
      {"11", std::nullopt},
      {"1x", std::nullopt},
      {"1-", std::nullopt},
      {"1nanoseconds", std::nullopt},
      {".s", std::nullopt},
      {"1e3s", std::nullopt},
      {"1h1", std::nullopt},
      {"s", std::nullopt},
      {"1-s", std::nullopt},
      {"1 s", std::nullopt},
      {"-", std::nullopt},
  };
  for (const DurationCase& c : cases) {
    EXPECT_EQ(ParseDuration(c.text), c.nanos) << c.text;
    if (c.text[0] != '1') continue;
    // "1h30m" becomes the precision "h30m", which must again mean 5'400'000'000'000 ns.
    const std::string precision = c.text + 1;
    if (precision.empty()) continue;  // the empty precision means "ns", below
    Result<PointBatch> batch = PointBatch::Make({.precision = precision});
    ASSERT_EQ(batch.ok(), c.nanos.has_value()) << precision;
    if (batch) {
      EXPECT_EQ(batch->precision_nanos(), *c.nanos) << precision;
      EXPECT_EQ(batch->config().precision, precision);
    } else {
      // The message quotes the text with the "1" in front: precision "x" is reported as "1x".
      EXPECT_EQ(batch.error().text, "time: invalid duration \"" + std::string(c.text) + "\"");
    }
  }
}

TEST(PointBatchMake, EmptyPrecisionIsNanoseconds) {
  Result<PointBatch> batch = PointBatch::Make({});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->precision_nanos(), 1);
  // The stored config names the unit that was filled in, not the empty text passed.
  EXPECT_EQ(batch->config().precision, "ns");
}

// Halves go towards positive infinity, not away from zero: -1.5 s becomes -1 s, and one nanosecond
// less becomes -2 s.
TEST(RoundTime, NearestMultipleHalfUp) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    int64_t precision;
    int64_t rounded;
  };
  const Case cases[] = {
      {1'499'999'999, 1'000'000'000, 1'000'000'000},
      {1'500'000'000, 1'000'000'000, 2'000'000'000},
      {-1'500'000'000, 1'000'000'000, -1'000'000'000},
      {-1'500'000'001, 1'000'000'000, -2'000'000'000},
      {123'456'789, 1, 123'456'789},
      {5'399'999'999'999, 3'600'000'000'000, 3'600'000'000'000},
      {5'400'000'000'000, 3'600'000'000'000, 7'200'000'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundTime(Time(nanoseconds(c.ns)), c.precision), c.rounded) << c.ns;
  }
}

}  // namespace
}  // namespace platform::lineproto
