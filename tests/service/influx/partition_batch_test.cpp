// One partition's batch against a scripted store: what is written, retried, split, counted and
// printed, on a fake clock that moves only when the batch waits.

#include "service/partition_batch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/lineproto/point.hpp"

namespace service {
namespace {

namespace lp = platform::lineproto;
using Kind = StoreOutcome::Kind;
using std::chrono::milliseconds;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Answers each write with the next scripted outcome (stored once the script is spent) and
// keeps every body it was given.
class ScriptedStore : public StoreWriter {
 public:
  explicit ScriptedStore(std::deque<StoreOutcome> script = {}) : script_(std::move(script)) {}
  StoreOutcome Write(std::string_view lines) override {
    // The body is copied and kept before an outcome is chosen, so refused, retried and split
    // writes show up in bodies too, in the order the batch sent them.
    bodies.emplace_back(lines);
    // A value-initialized outcome is the one the batch takes as stored, so an empty script means a
    // store that accepts each write.
    if (script_.empty()) return {};
    StoreOutcome next = script_.front();
    script_.pop_front();
    return next;
  }
  std::vector<std::string> bodies;

 private:
  std::deque<StoreOutcome> script_;
};

// A status of 0 stands for a failure with no HTTP answer at all, such as a refused connection; the
// text is what the batch prints.
StoreOutcome Retry(int status, std::string text) { return {Kind::kRetry, status, text, {}}; }
// dropped is how many points the store says it left out. Without it the batch counts all points of
// that write as refused: of five points, Refused(2) gives 3 sent and 2 refused,
// Refused(std::nullopt) gives 0 and 5.
StoreOutcome Refused(std::optional<int64_t> dropped) {
  return {Kind::kRefused, 400, "HTTP 400: partial write: max-values-per-tag limit exceeded",
          dropped};
}
StoreOutcome TooLarge() { return {Kind::kTooLarge, 413, "HTTP 413: Request Entity Too Large", {}}; }

lp::Point PointOf(int64_t value) {
  const lp::Tag tags[] = {{"path", "p"}};
  const lp::Field fields[] = {{"value", value}};
  return *lp::MakePoint("api_info", tags, fields);
}

// The expected line is spelled out by hand rather than built with lineproto, so a change in the
// written format shows up here. LineOf(1, 1001) is "api_info,path=p value=1i 1001" and a newline.
std::string LineOf(int64_t value, int64_t time) {
  return "api_info,path=p value=" + std::to_string(value) + "i " + std::to_string(time) + "\n";
}

// A session on a fake clock: each wait moves it on and is recorded; the session ends after
// `end_after` waits (never when negative).
struct FakeSession {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::vector<milliseconds> waits;
  int end_after = -1;
  // Both callbacks capture this, so the FakeSession must stay where it is and outlive every batch
  // that was given its session.
  BatchSession session() {
    return {.now = [this] { return now; },
            .wait_or_end =
                [this](milliseconds wait) {
                  // True means the session has ended. The check comes before the wait is recorded,
                  // so with end_after at 3 three waits pass and the fourth call ends the session
                  // without moving the clock; with 0 the first call already ends it.
                  if (end_after >= 0 && static_cast<int>(waits.size()) >= end_after) return true;
                  waits.push_back(wait);
                  now += wait;
                  return false;
                }};
  }
};

// The batch is declared last because its constructor takes the session, store, metrics and cells,
// which must exist by then; it is also destroyed before them. Moving it up would hand it members
// that are not yet constructed.
struct BatchFixture {
  explicit BatchFixture(std::deque<StoreOutcome> script, BatchOptions options = {})
      : store(std::move(script)),
        batch(7, store, options, fake.session(), metrics, metrics_cells.ForPartition(7)) {}
  void AddPoints(int n) {
    // Point i carries value i and time 1000 + i, which lets Lines rebuild the exact body of any
    // run of points from its first and last number.
    for (int i = 1; i <= n; ++i) batch.Add(PointOf(i), 1000 + i);
  }
  std::string Lines(int first, int last) const {
    std::string out;
    for (int i = first; i <= last; ++i) out += LineOf(i, 1000 + i);
    return out;
  }
  IngestCells& cells() { return metrics_cells.ForPartition(7); }

  FakeSession fake;
  ScriptedStore store;
  StoreMetrics metrics;
  IngestMetrics metrics_cells;
  PartitionBatch batch;
};

TEST(PartitionBatch, WhatTheStoreAnswersDecidesWhatIsCountedAndWritten) {
  struct Case {
    std::string name;
    std::deque<StoreOutcome> script;
    int points;
    // Numbers start at 1 and both ends are included, so {1, 2}, {3, 5} are the two halves of a
    // batch of five.
    std::vector<std::pair<int, int>> bodies;  // the lines of each write, first and last
    uint64_t sent, refused, retries;
    std::vector<milliseconds> waits;
    std::string printed;
  };
  // A stall prints this once, with the text of the first failure, and the other line once when a
  // write gets through, however many retries lie between: nine failed connections still give two
  // lines.
  const std::string waits_line = "influx: partition 7 waits for the store: ";
  const std::string again_line = "influx: partition 7 writes to the store again\n";
  // Waits start at 500 ms and double up to 16000; the next would be 32000 and is held at 30000. A
  // 413 splits by halving the count rounded down, so five points become 2 and 3, written in order.
  // When two points are split down to single lines and both are refused, two are counted but one
  // text is printed, because the fake clock has not moved and the second falls within the same
  // minute.
  const Case cases[] = {
      {"stored", {}, 3, {{1, 3}}, 3, 0, 0, {}, ""},
      {"503 twice, then stored",
       {Retry(503, "HTTP 503: unavailable"), Retry(503, "HTTP 503: unavailable")},
       3,
       {{1, 3}, {1, 3}, {1, 3}},
       3,
       0,
       2,
       {milliseconds(500), milliseconds(1000)},
       waits_line + "HTTP 503: unavailable\n" + again_line},
      {"refused connections back off to 30 s",
       std::deque<StoreOutcome>(9, Retry(0, "influx: connect 127.0.0.1:1: connection refused")),
       1,
       std::vector<std::pair<int, int>>(10, {1, 1}),
       1,
       0,
       9,
       {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000),
        milliseconds(8000), milliseconds(16000), milliseconds(30000), milliseconds(30000),
        milliseconds(30000)},
       waits_line + "influx: connect 127.0.0.1:1: connection refused\n" + again_line},
      {"401 waits for the operator",
       {Retry(401, "HTTP 401: authorization failed")},
       2,
       {{1, 2}, {1, 2}},
       2,
       0,
       1,
       {milliseconds(500)},
       waits_line + "HTTP 401: authorization failed\n" + again_line},
      {"400 with dropped=2",
       {Refused(2)},
       5,
       {{1, 5}},
       3,
       2,
       0,
       {},
       "influx: the store refused 2 points: HTTP 400: partial write: max-values-per-tag limit "
       "exceeded\n"},
      {"400 without a count refuses the whole batch",
       {Refused(std::nullopt)},
       5,
       {{1, 5}},
       0,
       5,
       0,
       {},
       "influx: the store refused 5 points: HTTP 400: partial write: max-values-per-tag limit "
       "exceeded\n"},
      {"413 splits into halves", {TooLarge()}, 5, {{1, 5}, {1, 2}, {3, 5}}, 5, 0, 0, {}, ""},
      {"413 down to one line refuses that point",
       {TooLarge(), TooLarge(), TooLarge()},
       2,
       {{1, 2}, {1, 1}, {2, 2}},
       0,
       2,
       0,
       {},
       "influx: the store refused 1 points: HTTP 413: Request Entity Too Large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchFixture f(c.script);
    f.AddPoints(c.points);
    CaptureStdout();
    // Refused points do not make the flush fail: kWritten means the batch is finished with,
    // whether its points were stored or refused.
    EXPECT_EQ(f.batch.Flush(), PartitionBatch::Flushed::kWritten);
    EXPECT_EQ(GetCapturedStdout(), c.printed);
    std::vector<std::string> bodies;
    for (auto [first, last] : c.bodies) bodies.push_back(f.Lines(first, last));
    EXPECT_EQ(f.store.bodies, bodies);
    EXPECT_EQ(f.cells().points_sent.Value(), c.sent);
    EXPECT_EQ(f.metrics.points_refused.Value(), c.refused);
    EXPECT_EQ(f.metrics.retries.Value(), c.retries);
    EXPECT_EQ(f.fake.waits, c.waits);
    // This counts batches, not writes to the store: a batch split into three writes, or refused
    // entirely, still adds one.
    EXPECT_EQ(f.batch.written(), 1u);
    EXPECT_EQ(f.batch.points(), 0u);
    EXPECT_EQ(f.metrics.partitions_waiting.Value(), 0);
  }
}

// A session that ends while the batch waits for the store ends the wait: nothing is counted as
// sent, the batch is kept whole and not done, and the partition leaves the waiting gauge.
TEST(PartitionBatch, ASessionThatEndsStopsTheRetries) {
  StoreMetrics metrics;
  IngestMetrics cells;
  // The script holds far more failures than the test uses up, so only the session's end can stop
  // the retries.
  ScriptedStore store(std::deque<StoreOutcome>(100, Retry(503, "HTTP 503: unavailable")));
  FakeSession fake;
  fake.end_after = 3;
  // Held in an optional so that the test can destroy the batch while the metrics live on and can
  // still be read.
  std::optional<PartitionBatch> batch;
  batch.emplace(7, store, BatchOptions{}, fake.session(), metrics, cells.ForPartition(7));
  for (int i = 1; i <= 4; ++i) batch->Add(PointOf(i), i);
  CaptureStdout();
  EXPECT_EQ(batch->Flush(), PartitionBatch::Flushed::kEnded);
  EXPECT_EQ(GetCapturedStdout(),
            "influx: partition 7 waits for the store: HTTP 503: unavailable\n");
  // The first write and one more after each of the three waits make four; the fourth wait reports
  // the end, so no fifth write follows.
  EXPECT_EQ(store.bodies.size(), 4u);
  EXPECT_EQ(batch->written(), 0u);
  EXPECT_EQ(batch->points(), 4u);
  EXPECT_EQ(cells.ForPartition(7).points_sent.Value(), 0u);
  // Returning kEnded does not yet take the partition off the gauge; destroying the batch does, as
  // the reset below shows.
  EXPECT_EQ(metrics.partitions_waiting.Value(), 1);
  batch.reset();
  EXPECT_EQ(metrics.partitions_waiting.Value(), 0);
}

// The last write of a claim runs in a session of its own (the stop's deadline): there the
// batch is written although the claim's session has ended.
TEST(PartitionBatch, FlushInWritesWithTheGivenSession) {
  // The one 503 forces a wait, and that wait tells the sessions apart: the batch's own would end
  // there with kEnded, while the given one records 500 ms and lets the retry through.
  BatchFixture f({Retry(503, "HTTP 503: unavailable")});
  f.fake.end_after = 0;  // the batch's own session has ended
  f.AddPoints(2);
  FakeSession stop;
  CaptureStdout();
  EXPECT_EQ(f.batch.FlushIn(stop.session()), PartitionBatch::Flushed::kWritten);
  (void)GetCapturedStdout();
  EXPECT_EQ(stop.waits, std::vector<milliseconds>{milliseconds(500)});
  EXPECT_EQ(f.batch.written(), 1u);
  EXPECT_EQ(f.cells().points_sent.Value(), 2u);
}

TEST(PartitionBatch, FullAtMaxPointsAndDueAFlushAfterTheFirstPoint) {
  BatchFixture f({}, {.max_points = 3, .flush = milliseconds(250)});
  EXPECT_EQ(f.batch.due(), std::nullopt);
  const auto first = f.fake.now;
  f.batch.Add(PointOf(1), 1);
  f.fake.now += milliseconds(100);
  f.batch.Add(PointOf(2), 2);
  // The due time counts from the first point of the batch. The second, added 100 ms later, does
  // not push it on to 350 ms.
  EXPECT_EQ(f.batch.due(), first + milliseconds(250));
  EXPECT_FALSE(f.batch.full());
  f.batch.Add(PointOf(3), 3);
  EXPECT_TRUE(f.batch.full());
  // filling is the number of the batch now being filled and written that of the last one finished,
  // so filling moves from 1 to 2 once the first batch is written.
  EXPECT_EQ(f.batch.filling(), 1u);
  EXPECT_EQ(f.batch.Flush(), PartitionBatch::Flushed::kWritten);
  EXPECT_EQ(f.batch.due(), std::nullopt);
  EXPECT_EQ(f.batch.filling(), 2u);
  // An empty batch has nothing to write and stays the one being filled.
  EXPECT_EQ(f.batch.Flush(), PartitionBatch::Flushed::kWritten);
  EXPECT_EQ(f.store.bodies.size(), 1u);
  EXPECT_EQ(f.batch.written(), 1u);
}

// The store's refusal text is printed at most once a minute, over all partitions.
TEST(PartitionBatch, ARefusalTextIsPrintedAtMostOnceAMinute) {
  StoreMetrics shared;
  IngestMetrics cells;
  ScriptedStore store(std::deque<StoreOutcome>(3, Refused(1)));
  // Both clocks start at the same reading, so times on one can be compared with times on the
  // other.
  FakeSession a, b;
  PartitionBatch one(1, store, {}, a.session(), shared, cells.ForPartition(1));
  PartitionBatch two(2, store, {}, b.session(), shared, cells.ForPartition(2));
  CaptureStdout();
  one.Add(PointOf(1), 1);
  (void)one.Flush();
  // Partition 2's refusal comes 59 s after partition 1's text was printed, so it is counted but
  // not printed.
  b.now = a.now + std::chrono::seconds(59);
  two.Add(PointOf(1), 1);
  (void)two.Flush();
  // Now 60 s have passed since the printed text, and the text appears again. The refusal kept
  // quiet at 59 s did not start a new minute.
  b.now += std::chrono::seconds(1);
  two.Add(PointOf(1), 1);
  (void)two.Flush();
  const std::string line =
      "influx: the store refused 1 points: HTTP 400: partial write: max-values-per-tag limit "
      "exceeded\n";
  EXPECT_EQ(GetCapturedStdout(), line + line);
  // The limit concerns the printed text alone: all three refusals are counted, though two lines
  // came out.
  EXPECT_EQ(shared.points_refused.Value(), 3u);
}

}  // namespace
}  // namespace service
