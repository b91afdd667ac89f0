/*
 * Draws bars and their texts on an in-memory cairo canvas and encodes it as PNG. RenderBarChart
 * takes a canvas from MakeCanvas, finds the largest value, then draws row by row, choosing each
 * label through Covers and shortening texts through Fit. Both work with the font that MakeCanvas
 * set on the context, so it must be set before they are called. A cairo context keeps its error
 * once it has failed, so the drawing calls go unchecked and one status check follows the loop.
 */
#include "platform/chart/bar_chart.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "platform/base/utf8.hpp"

namespace platform::chart {
namespace {

constexpr char kFontFamily[] = "DejaVu Sans";
constexpr double kFontSize = 12;
constexpr double kTextGrey = 0.2;
constexpr std::string_view kEllipsis = "\u2026";
constexpr int kLabelGap = 6;  // between the label column and the bars, and after a bar

struct SurfaceDelete {
  void operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }
};
struct ContextDelete {
  void operator()(cairo_t* cr) const noexcept { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDelete>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDelete>;

// Members are destroyed in reverse order, so the context goes before the surface it draws on.
struct Canvas {
  SurfacePtr surface;
  ContextPtr cr;
};

base::Result<Canvas> MakeCanvas(int width, int height) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  // Cairo reports a failed creation through an object in an error state, not a null pointer, so
  // the status is what has to be asked.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return base::Error{std::string("chart: ") +
                       cairo_status_to_string(cairo_surface_status(surface.get()))};
  }
  ContextPtr cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    return base::Error{std::string("chart: ") + cairo_status_to_string(cairo_status(cr.get()))};
  }
  cairo_select_font_face(cr.get(), kFontFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr.get(), kFontSize);
  return Canvas{std::move(surface), std::move(cr)};
}

// Steps by whole code points, so that a byte from 0x80 to 0x9F inside a multi-byte character is
// not taken for a control character.
bool ValidAndPrintable(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto [rune, length] = base::DecodeRune(text.substr(at));
    if (rune < 0x20 || (rune >= 0x7F && rune < 0xA0)) return false;  // also -1: malformed
    at += length;
  }
  return true;
}

bool Covers(cairo_t* cr, std::string_view text) {
  if (!ValidAndPrintable(text)) return false;
  if (text.empty()) return true;
  // Borrowed from the context, so it must not be destroyed here.
  cairo_scaled_font_t* font = cairo_get_scaled_font(cr);
  // Starting from null makes cairo allocate the array, which is then this function's to free.
  cairo_glyph_t* glyphs = nullptr;
  int count = 0;
  const cairo_status_t status =
      cairo_scaled_font_text_to_glyphs(font, 0, 0, text.data(), static_cast<int>(text.size()),
                                       &glyphs, &count, nullptr, nullptr, nullptr);
  if (status != CAIRO_STATUS_SUCCESS) return false;
  // Glyph 0 is the font's "missing glyph" box.
  const bool all = std::none_of(glyphs, glyphs + count,
                                [](const cairo_glyph_t& glyph) { return glyph.index == 0; });
  cairo_glyph_free(glyphs);
  return all;
}

double TextWidth(cairo_t* cr, const std::string& text) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  // The advance, unlike the width of the ink, also counts blanks at the end of the text.
  return extents.x_advance;
}

// `text` cut at a character boundary so that it and the ellipsis fit in `width`.
std::string Fit(cairo_t* cr, const std::string& text, double width) {
  if (TextWidth(cr, text) <= width) return text;
  std::vector<size_t> ends;  // byte offsets after each character
  for (size_t at = 0; at < text.size();) {
    // A malformed byte counts as one character of length 1, so the walk moves on whatever the text
    // holds.
    at += base::DecodeRune(std::string_view(text).substr(at)).second;
    ends.push_back(at);
  }
  // The longest prefix that fits, found by bisection over the character count.
  size_t low = 0;
  size_t high = ends.size();
  while (low < high) {
    // Rounded up so that low = mid makes progress: with low 3 and high 4 this tries 4, where
    // rounding down would try 3 for ever.
    const size_t mid = (low + high + 1) / 2;
    if (TextWidth(cr, text.substr(0, ends[mid - 1]) + std::string(kEllipsis)) <= width) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  // When not even one character fits, the ellipsis stands alone, whether or not it fits itself;
  // the test also keeps low - 1 from wrapping round at 0.
  return (low == 0 ? std::string() : text.substr(0, ends[low - 1])) + std::string(kEllipsis);
}

// Cairo's C code calls this for each piece of the PNG, so running out of memory must go back as a
// status and not as an exception.
cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) noexcept {
  try {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return CAIRO_STATUS_NO_MEMORY;
  }
}

// Cairo takes channels from 0 to 1: 0x2F6FD1 becomes 47/255, 111/255 and 209/255.
void SetRgb(cairo_t* cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                       (rgb & 0xFF) / 255.0);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The compiler that lacks this macro is asked through __has_feature, in an #if of its own because
// a preprocessor that does not know the name could not parse the call.
#define MIRABELT_CHART_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRABELT_CHART_LSAN 1
#endif
#endif
#ifdef MIRABELT_CHART_LSAN
// fontconfig keeps the pattern of the chart font that cairo asked for until the process ends
// (a few hundred bytes, once); LeakSanitizer would count it at exit in every program that drew
// a chart. LeakSanitizer calls this hook of the executable, which this object is part of.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

base::Result<std::string> RenderBarChart(std::span<const Bar> bars) {
  auto canvas = MakeCanvas(kChartWidth, ChartHeight(bars.size()));
  if (!canvas) return canvas.error();
  cairo_t* cr = canvas->cr.get();
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  // Starting at 0 means that a chart with no positive value has no scale and gets no bars, only
  // texts.
  double max_value = 0;
  for (const Bar& bar : bars) max_value = std::max(max_value, bar.value);
  cairo_font_extents_t font;
  cairo_font_extents(cr, &font);
  for (size_t i = 0; i < bars.size(); ++i) {
    const Bar& bar = bars[i];
    const double top = BarTop(i);
    // Cairo places text by its baseline. With an ascent of 12 and a descent of 3 it lies 4.5 below
    // the bar's middle, which centres the text on the bar.
    const double baseline = top + kBarHeight / 2.0 + (font.ascent - font.descent) / 2.0;

    const std::string& label = Covers(cr, bar.label) ? bar.label : bar.fallback_label;
    cairo_set_source_rgb(cr, kTextGrey, kTextGrey, kTextGrey);
    cairo_move_to(cr, kPadding, baseline);
    cairo_show_text(cr, Fit(cr, label, kLabelWidth - kLabelGap).c_str());

    double length = 0;
    if (max_value > 0 && bar.value > 0) {
      // Of the 324 pixels of the longest bar, a value of 50 out of 200 gets 81. A value of 1 out
      // of 1000 would round to 0 and is raised to 2, so that a positive value stays visible.
      length = std::max(2.0, std::round(bar.value / max_value * kMaxBarLength));
      SetRgb(cr, kBarColour);
      cairo_rectangle(cr, BarLeft(), top, length, kBarHeight);
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, kTextGrey, kTextGrey, kTextGrey);
    // After the longest bar the text starts at 210 + 324 + 6 = 540, and the 90 pixels Fit allows
    // it end at 630, just short of the right padding.
    cairo_move_to(cr, BarLeft() + length + kLabelGap, baseline);
    cairo_show_text(cr, Fit(cr, bar.value_text, kValueWidth - kLabelGap).c_str());
  }
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    return base::Error{std::string("chart: ") + cairo_status_to_string(cairo_status(cr))};
  }
  // Completes pending drawing before the pixels are read.
  cairo_surface_flush(canvas->surface.get());
  std::string png;
  const cairo_status_t status =
      cairo_surface_write_to_png_stream(canvas->surface.get(), AppendPng, &png);
  if (status != CAIRO_STATUS_SUCCESS) {
    return base::Error{std::string("chart: PNG: ") + cairo_status_to_string(status)};
  }
  return png;
}

bool FontCovers(std::string_view text) {
  // One pixel is enough, as only the font matters; sharing MakeCanvas keeps the answer in line
  // with what a chart draws. A canvas that fails gives false.
  auto canvas = MakeCanvas(1, 1);
  return canvas && Covers(canvas->cr.get(), text);
}

}  // namespace platform::chart
