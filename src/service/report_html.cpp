/*
 * Builds the HTML form of a report: a title, then for each section a heading, perhaps a bar chart,
 * and a table of its rows. RenderReportHtml first chooses the sections that get a chart, then
 * appends everything in report order to one string. AppendChart renders a PNG and links it by
 * content ID, adding it to the result's images, or embeds it as base64. Titles, system names,
 * members and values pass through HtmlEscape, so a '<' in a member name shows as text.
 */
#include "service/report_html.hpp"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "platform/base/utf8.hpp"
#include "platform/chart/bar_chart.hpp"

namespace service {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kPngType = "image/png";

// The systems that get a chart: the `max_charts` largest by their largest value.
std::vector<bool> ChartedSections(const std::vector<ReportSection>& sections, size_t max_charts) {
  // Peaks start at 0, so a section with only negative numbers ranks like one whose largest is 0.
  std::vector<double> peak(sections.size(), 0);
  for (size_t i = 0; i < sections.size(); ++i) {
    for (const ReportRow& row : sections[i].rows) peak[i] = std::max(peak[i], row.number);
  }
  std::vector<size_t> order(sections.size());
  std::iota(order.begin(), order.end(), 0);
  // Indexes are sorted, not sections, which keep their report order; ties stay in that order too.
  // Peaks 5, 9, 5 with max_charts 2 give the order 1, 0, 2 and charts for sections 0 and 1.
  std::stable_sort(order.begin(), order.end(),
                   [&peak](size_t a, size_t b) { return peak[a] > peak[b]; });
  std::vector<bool> charted(sections.size(), false);
  size_t taken = 0;
  for (size_t index : order) {
    if (taken == max_charts) break;
    // A section without rows is passed over and does not use up a chart place.
    if (sections[index].rows.empty()) continue;
    charted[index] = true;
    ++taken;
  }
  return charted;
}

// The row indexes a chart shows: the largest kChartBars by value, in descending order.
std::vector<size_t> TopRows(const ReportSection& section) {
  std::vector<size_t> rows(section.rows.size());
  std::iota(rows.begin(), rows.end(), 0);
  // Sorting indexes keeps each row's place in the table for its label: numbers 3, 8, 5 give rows
  // 1, 2, 0, labelled #2, #3, #1.
  std::stable_sort(rows.begin(), rows.end(), [&section](size_t a, size_t b) {
    return section.rows[a].number > section.rows[b].number;
  });
  if (rows.size() > kChartBars) rows.resize(kChartBars);
  return rows;
}

// Counts from 1 like the table's first column, so a bar's label leads to its table row.
std::string Rank(size_t row) { return "#" + std::to_string(row + 1); }

// The chart's image tag and, with content IDs, its image; nothing when cairo fails, so the
// table stands alone.
void AppendChart(const ReportSection& section, size_t index, ImageLinks links, std::string& html,
                 std::vector<platform::mail::InlineImage>& images) {
  const std::vector<size_t> top = TopRows(section);
  std::vector<platform::chart::Bar> bars;
  // The alternative text names the same bars in words; it is gathered raw and escaped once, as a
  // whole, in the tag below.
  std::string alt = section.system + ":";
  for (size_t row : top) {
    const ReportRow& r = section.rows[row];
    bars.push_back({r.member, Rank(row), r.number, r.value});
    alt += " " + Rank(row) + " " + r.member + " " + r.value + ";";
  }
  platform::base::Result<std::string> png = platform::chart::RenderBarChart(bars);
  if (!png) return;
  std::string source;
  if (links == ImageLinks::kContentId) {
    // The number is the section's place in the report, not the chart's, so IDs stay distinct:
    // charts for sections 0 and 2 get chart1 and chart3.
    const std::string id = "chart" + std::to_string(index + 1) + "@mirabelt";
    source = "cid:" + id;
    images.push_back({id, std::string(kPngType), std::move(*png)});
  } else {
    source = "data:image/png;base64," + platform::mail::EncodeBase64(*png);
    // Line breaks are taken out of the encoded text because the URI must stand in the attribute as
    // one unbroken string.
    source.erase(
        std::remove_if(source.begin(), source.end(), [](char c) { return c == '\r' || c == '\n'; }),
        source.end());
  }
  html += "<img src=\"" + source + "\" width=\"" + std::to_string(platform::chart::kChartWidth) +
          "\" height=\"" + std::to_string(platform::chart::ChartHeight(bars.size())) + "\" alt=\"" +
          HtmlEscape(alt) + "\" style=\"display:block;border:0;margin:0 0 8px 0\">\n";
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      ++at;
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        // An HTML parser turns a raw CR into LF; as references both breaks keep their value and
        // add no line to the markup.
        case '\r':
          out += "&#13;";
          break;
        case '\n':
          out += "&#10;";
          break;
        default:
          // Control bytes other than tab, CR and LF, and DEL, each become one U+FFFD, so something
          // still marks their place.
          if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            out += kReplacement;
          } else {
            out += c;
          }
      }
      continue;
    }
    const auto [rune, length] = platform::base::DecodeRune(text.substr(at));
    // A negative rune counts as undecodable. 0x80 to 0x9F are the C1 controls, replaced even when
    // well encoded: the bytes C2 85 become U+FFFD.
    if (rune < 0 || (rune >= 0x80 && rune < 0xA0)) {
      out += kReplacement;
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

platform::mail::HtmlAlternative RenderReportHtml(std::string_view title,
                                                 const std::vector<ReportSection>& sections,
                                                 size_t max_charts, ImageLinks links) {
  platform::mail::HtmlAlternative out;
  std::string& html = out.html;
  // Only an estimate to spare regrowth: one section "web" with two rows of 10-byte members and
  // 5-byte values gives 512 + 131 + 2 * 63 = 769. Escapes and embedded images can exceed it, and
  // the string then grows.
  size_t bytes = 512;
  for (const ReportSection& section : sections) {
    bytes += 128 + section.system.size();
    for (const ReportRow& row : section.rows) bytes += 48 + row.member.size() + row.value.size();
  }
  html.reserve(bytes);
  const std::string escaped_title = HtmlEscape(title);
  html += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escaped_title +
          "</title></head>\n<body style=\"margin:0;padding:16px;background:#ffffff;color:#222222;"
          "font-family:Arial,Helvetica,sans-serif;font-size:13px\">\n<h1 style=\"font-size:18px;"
          "margin:0 0 12px 0\">" +
          escaped_title + "</h1>\n";
  const std::vector<bool> charted = ChartedSections(sections, max_charts);
  for (size_t i = 0; i < sections.size(); ++i) {
    const ReportSection& section = sections[i];
    html += "<h2 style=\"font-size:15px;margin:20px 0 8px 0\">" +
            HtmlEscape(std::string(kSystemLabel) + section.system) + "</h2>\n";
    if (charted[i]) AppendChart(section, i, links, html, out.images);
    html +=
        "<table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" style=\"border-collapse:"
        "collapse;font-size:13px\">\n";
    // Rows keep the order they came in; only the chart sorts by value.
    for (size_t r = 0; r < section.rows.size(); ++r) {
      const ReportRow& row = section.rows[r];
      html += "<tr><td align=\"right\">#" + std::to_string(r + 1) + "</td><td>" +
              HtmlEscape(row.member) + "</td><td align=\"right\">" +
              HtmlEscape(row.label + row.value) + "</td></tr>\n";
    }
    html += "</table>\n";
  }
  html += "</body></html>\n";
  return out;
}

}  // namespace service
