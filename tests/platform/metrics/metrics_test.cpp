/*
 * Checks the text that metrics produce for a Prometheus scrape and the counters behind it. Values
 * reach an Exposition either directly or through the collectors of a Registry, and the tests
 * compare the resulting text exactly. A threaded test reads counters while they are being written.
 */
#include "platform/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace platform::metrics {
namespace {

TEST(ExpositionTest, WritesFamiliesWithEscapedLabelsAndHelp) {
  Exposition out;
  // Help text escapes backslashes and line breaks; label values escape double quotes as well.
  out.Family("demo_total", "counter", "Lines with \\ and\nbreaks.");
  out.Sample("demo_total", {{"path", "/a\"b\\c\nd"}, {"code", "200"}}, uint64_t{3});
  out.Sample("demo_total", {}, uint64_t{0});
  out.Family("demo_gauge", "gauge", "A gauge.");
  out.Sample("demo_gauge", {}, int64_t{-2});
  out.Sample("demo_gauge", {{"x", "y"}}, 0.25);
  EXPECT_EQ(out.text(),
            "# HELP demo_total Lines with \\\\ and\\nbreaks.\n"
            "# TYPE demo_total counter\n"
            "demo_total{path=\"/a\\\"b\\\\c\\nd\",code=\"200\"} 3\n"
            "demo_total 0\n"
            "# HELP demo_gauge A gauge.\n"
            "# TYPE demo_gauge gauge\n"
            "demo_gauge -2\n"
            "demo_gauge{x=\"y\"} 0.25\n");
}

TEST(HistogramTest, CountsCumulativelyWithASumAndAnInfiniteBucket) {
  Histogram h({0.1, 1, 10});
  // Bounds are inclusive and buckets cumulative: 0.05 and 0.1 give 2, 0.5 makes 3, 3.0 makes 4,
  // and 30.0 counts only in +Inf, for 5. The sum is 33.65.
  for (double s : {0.05, 0.1, 0.5, 3.0, 30.0}) h.Observe(s);
  Exposition out;
  out.Family("d_seconds", "histogram", "h");
  out.HistogramSamples("d_seconds", {{"report", "counter"}}, h.Read());
  EXPECT_EQ(out.text(),
            "# HELP d_seconds h\n# TYPE d_seconds histogram\n"
            "d_seconds_bucket{report=\"counter\",le=\"0.1\"} 2\n"
            "d_seconds_bucket{report=\"counter\",le=\"1\"} 3\n"
            "d_seconds_bucket{report=\"counter\",le=\"10\"} 4\n"
            "d_seconds_bucket{report=\"counter\",le=\"+Inf\"} 5\n"
            "d_seconds_sum{report=\"counter\"} 33.65\n"
            "d_seconds_count{report=\"counter\"} 5\n");
}

TEST(KeyedCellsTest, WritersOfTheirOwnCellsAreSummedExactlyWhileRead) {
  struct Cells {
    Counter messages;
  };
  KeyedCells<int, Cells> cells;
  constexpr int kWriters = 4;
  constexpr uint64_t kEach = 200000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&cells, w] {
      // Each thread adds to the cell of its own key, so no Counter has two writers.
      Counter& mine = cells.For(w).messages;
      for (uint64_t i = 0; i < kEach; ++i) mine.Add();
    });
  }
  uint64_t seen = 0;
  // Reads while the writers run and ends only at 800000, so a lost addition would keep it from
  // finishing.
  while (seen < kWriters * kEach) {
    uint64_t sum = 0;
    cells.ForEach([&](int, const Cells& c) { sum += c.messages.Value(); });
    ASSERT_GE(sum, seen);  // counters never go back
    seen = sum;
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(&cells.For(2), &cells.For(2));
}

TEST(RegistryTest, RendersCollectorsInOrder) {
  Registry registry;
  SharedCounter hits;
  // Captures the counter by reference and reads it during Render, so the Add(2) made after
  // registration shows.
  registry.Add([&](Exposition& out) {
    out.Family("a_total", "counter", "a");
    out.Sample("a_total", {}, hits.Value());
  });
  registry.Add([](Exposition& out) {
    out.Family("b", "gauge", "b");
    out.Sample("b", {}, int64_t{1});
  });
  hits.Add(2);
  EXPECT_EQ(registry.Render(),
            "# HELP a_total a\n# TYPE a_total counter\na_total 2\n"
            "# HELP b b\n# TYPE b gauge\nb 1\n");
}

}  // namespace
}  // namespace platform::metrics
