#pragma once
// Horizontal bar charts as PNG images, drawn with cairo in the DejaVu Sans font: one bar per
// entry, top to bottom in the order given, each with its label on the left and its value text
// after the bar's end. Bars are scaled to the largest value.
//
// A label is drawn only when the font holds a glyph for each of its characters; otherwise the
// bar carries its fallback label, so that a name in a script the font lacks (CJK, say) never
// shows as boxes. A label too long for its column is cut at a character and ends in "…".
//
// The image is kChartWidth wide and ChartHeight(bars) high, white, with bars of kBarColour, so
// that a reader of the picture (a test's screenshot) can find them.
//
// Thread safety: pure functions; any number may run at once (cairo guards its font caches).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace platform::chart {

inline constexpr int kChartWidth = 640;
inline constexpr int kRowHeight = 22;
inline constexpr int kBarHeight = 14;
inline constexpr int kPadding = 10;
inline constexpr int kLabelWidth = 200;           // the label column, left of the bars
inline constexpr int kValueWidth = 96;            // room after the longest bar for its value text
inline constexpr uint32_t kBarColour = 0x2F6FD1;  // 0xRRGGBB

struct Bar {
  std::string label;           // UTF-8, shown when the font can draw it
  std::string fallback_label;  // printable ASCII, shown otherwise (e.g. "#3")
  double value = 0;            // length relative to the largest; below 0 counts as 0
  std::string value_text;      // printable ASCII, e.g. "350ms"
};

// The height of a chart of `bars` bars.
constexpr int ChartHeight(size_t bars) {
  return 2 * kPadding + static_cast<int>(bars) * kRowHeight;
}

// Where bar `index` starts, and its length in pixels for `value` of a largest `max_value`.
constexpr int BarLeft() { return kPadding + kLabelWidth; }
constexpr int BarTop(size_t index) {
  return kPadding + static_cast<int>(index) * kRowHeight + (kRowHeight - kBarHeight) / 2;
}
inline constexpr int kMaxBarLength = kChartWidth - BarLeft() - kValueWidth - kPadding;

// The PNG bytes of the chart. Fails only when cairo does (out of memory).
base::Result<std::string> RenderBarChart(std::span<const Bar> bars);

// Whether the chart's font draws every character of `text`: false for text that is not valid
// UTF-8, holds a control character or a character the font has no glyph for.
bool FontCovers(std::string_view text);

}  // namespace platform::chart
