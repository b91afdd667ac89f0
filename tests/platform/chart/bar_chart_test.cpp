#include "platform/chart/bar_chart.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform::chart {
namespace {

// A decoded chart: its size and its pixels as 0xRRGGBB.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> rgb;
  uint32_t At(int x, int y) const { return rgb[static_cast<size_t>(y * width + x)]; }
};

struct PngSource {
  const std::string* png;
  size_t at = 0;
};

cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) noexcept {
  auto* source = static_cast<PngSource*>(closure);
  if (source->png->size() - source->at < length) return CAIRO_STATUS_READ_ERROR;
  std::copy_n(source->png->data() + source->at, length, data);
  source->at += length;
  return CAIRO_STATUS_SUCCESS;
}

Pixels Decode(const std::string& png) {
  PngSource source{&png};
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create_from_png_stream(ReadPng, &source), cairo_surface_destroy);
  EXPECT_EQ(cairo_surface_status(surface.get()), CAIRO_STATUS_SUCCESS);
  Pixels out;
  out.width = cairo_image_surface_get_width(surface.get());
  out.height = cairo_image_surface_get_height(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  for (int y = 0; y < out.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < out.width; ++x) out.rgb.push_back(row[x] & 0xFFFFFF);
  }
  return out;
}

// The length of the run of bar colour that starts at the bar's left edge, on its middle line.
int BarLength(const Pixels& pixels, size_t index) {
  const int y = BarTop(index) + kBarHeight / 2;
  int x = BarLeft();
  while (x < pixels.width && pixels.At(x, y) == kBarColour) ++x;
  return x - BarLeft();
}

TEST(BarChartTest, BarsAreScaledToTheLargestAndDrawnWhereTheLayoutSays) {
  const std::vector<Bar> bars = {{"POST /orders", "#1", 1200, "1200ms"},
                                 {"GET /items", "#2", 800, "800ms"},
                                 {"GET /orders", "#3", 350, "350ms"},
                                 {"GET /none", "#4", 0, "0ms"}};
  auto png = RenderBarChart(bars);
  ASSERT_TRUE(png.ok()) << png.error().text;
  ASSERT_TRUE(png->starts_with("\x89PNG"));
  const Pixels pixels = Decode(*png);
  EXPECT_EQ(pixels.width, kChartWidth);
  EXPECT_EQ(pixels.height, ChartHeight(bars.size()));
  for (size_t i = 0; i < bars.size(); ++i) {
    const int want = static_cast<int>(std::round(bars[i].value / 1200 * kMaxBarLength));
    EXPECT_EQ(BarLength(pixels, i), want) << bars[i].label;
    // Above and below each bar, between the rows, the background shows.
    EXPECT_EQ(pixels.At(BarLeft() + 1, BarTop(i) - 1), 0xFFFFFFu) << i;
    EXPECT_EQ(pixels.At(BarLeft() + 1, BarTop(i) + kBarHeight), 0xFFFFFFu) << i;
  }
  // The labels are drawn: the label column is not blank on the first bar's line.
  int dark = 0;
  for (int x = kPadding; x < BarLeft(); ++x) {
    dark += pixels.At(x, BarTop(0) + kBarHeight / 2) != 0xFFFFFFu;
  }
  EXPECT_GT(dark, 0);
}

TEST(BarChartTest, ALabelTheFontCannotDrawGivesWayToItsFallback) {
  struct Case {
    std::string label;
    bool covered;
  };
  for (const Case& c : {
           Case{"GET /orders", true},
           Case{"Größe · café", true},
           Case{"", true},
           Case{"订单服务/查询", false},
           Case{"GET /订单", false},
           Case{"bad \xff byte", false},
           Case{"line\r\nbreak", false},
       }) {
    EXPECT_EQ(FontCovers(c.label), c.covered) << c.label;
    const std::vector<Bar> named = {{c.label, "#1", 5, "5"}};
    const std::vector<Bar> ranked = {{"#1", "#1", 5, "5"}};
    // Not drawable: the picture is exactly the one of the rank label.
    EXPECT_EQ(*RenderBarChart(named) == *RenderBarChart(ranked), !c.covered || c.label == "#1")
        << c.label;
  }
}

TEST(BarChartTest, ALongLabelIsCutAndStaysInItsColumn) {
  const std::vector<Bar> bars = {{std::string(300, 'W'), "#1", 1, "1"}};
  const Pixels pixels = Decode(*RenderBarChart(bars));
  // Nothing of the label reaches into the bar's start.
  for (int y = BarTop(0); y < BarTop(0) + kBarHeight; ++y) {
    EXPECT_EQ(pixels.At(BarLeft() - 1, y), 0xFFFFFFu) << y;
  }
  EXPECT_EQ(BarLength(pixels, 0), kMaxBarLength);
}

TEST(BarChartTest, NoBarsIsAnEmptyChart) {
  auto png = RenderBarChart({});
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(Decode(*png).height, ChartHeight(0));
}

// Report workers draw charts at once: cairo and fontconfig share their font caches between
// them, and every picture comes out as it does alone.
TEST(BarChartTest, ChartsDrawnInSeveralThreadsAtOnceComeOutAsAlone) {
  const std::vector<Bar> bars = {{"GET /a", "#1", 9, "9ms"}, {"订单", "#2", 4, "4ms"}};
  const std::string alone = *RenderBarChart(bars);
  std::vector<std::string> drawn(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < drawn.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        drawn[t] = FontCovers("GET /a") ? *RenderBarChart(bars) : std::string();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& png : drawn) EXPECT_EQ(png, alone);
}

}  // namespace
}  // namespace platform::chart
