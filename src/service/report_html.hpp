#pragma once
// The HTML form of a report, for the HTML part of its mail and for the preview: per system, in
// the order of the text, a heading "系统名称 : <name>" and a table of the section's rows (rank
// "#1", member, and the text line's label and value, e.g. "耗时:350ms"); above the table a
// horizontal bar chart (PNG) of the system's first kChartBars rows by value, for at most
// `max_charts` systems: those whose largest value is largest (ties: the earlier first). Every image
// carries an alt text with its names and numbers. The page uses tables and inline styles only: no
// stylesheet, no script, no resource outside the mail.
//
// Every text from the statistics (system and member names, values) goes through HtmlEscape.
//
// Size, with ImageLinks::kContentId: the page is at most kFrameBytes and 6 times the title's
// bytes, plus per section kSectionBytes and 6 times the bytes of its name and, when charted, of
// its alt text (the chart's names and values), plus per row kRowBytes and 6 times the bytes of
// its member, label and value (an escaped byte takes at most 6). There are at most max_charts
// images, each a PNG of chart::kChartWidth x chart::ChartHeight(kChartBars) pixels at most,
// which deflate keeps below kMaxChartBytes whatever it shows (about 10 KB in practice).
//
// Thread safety: pure functions; any number may run at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mail/mime.hpp"
#include "service/report_text.hpp"

namespace service {

inline constexpr size_t kChartBars = 15;
inline constexpr size_t kFrameBytes = 1024;
inline constexpr size_t kSectionBytes = 1024;
inline constexpr size_t kRowBytes = 128;
inline constexpr size_t kMaxChartBytes = 700 * 1024;

// `text` safe as HTML text and as a quoted attribute value: & < > " ' as character references,
// CR and LF as &#13; and &#10;, and every other control character and every byte that is not
// part of well-formed UTF-8 as U+FFFD. The result is valid UTF-8 with no control character but
// the tab.
std::string HtmlEscape(std::string_view text);

// How the page refers to its charts: by Content-ID, with the images beside the page (a mail's
// multipart/related), or as data: URIs inside the page (a page shown on its own).
enum class ImageLinks { kContentId, kDataUri };

platform::mail::HtmlAlternative RenderReportHtml(std::string_view title,
                                                 const std::vector<ReportSection>& sections,
                                                 size_t max_charts, ImageLinks links);

}  // namespace service
