// Fuzzes what the HTML report and the preview read from outside: member names from Redis through
// HtmlEscape, and preview request targets through PreviewDay. The escape must give valid UTF-8
// in which no byte can open markup, close an attribute or break a line; a day is eight digits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/utf8.hpp"
#include "service/preview.hpp"
#include "service/report_html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = service::HtmlEscape(text);
  for (size_t at = 0; at < escaped.size();) {
    const auto [rune, length] = platform::base::DecodeRune(std::string_view(escaped).substr(at));
    if (rune < 0) std::abort();
    if (rune == '<' || rune == '>' || rune == '"' || rune == '\'') std::abort();
    if ((rune < 0x20 && rune != '\t') || (rune >= 0x7F && rune < 0xA0)) std::abort();
    if (rune == '&') {
      bool known = false;
      for (std::string_view entity :
           {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;", "&#13;", "&#10;"}) {
        known = known || std::string_view(escaped).substr(at).starts_with(entity);
      }
      if (!known) std::abort();
    }
    at += length;
  }
  if (const std::optional<std::string> day = service::PreviewDay(text)) {
    if (day->size() != 8) std::abort();
    for (char c : *day) {
      if (c < '0' || c > '9') std::abort();
    }
    if (text.find("day=" + *day) == std::string_view::npos) std::abort();
  }
  return 0;
}
