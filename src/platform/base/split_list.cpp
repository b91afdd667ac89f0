/*
 * Cuts comma-separated text into owned strings, either leniently, trimming blanks and dropping
 * empty items, or strictly, stopping at the first bad item with an Error that gives its number.
 */
#include "platform/base/split_list.hpp"

#include "platform/base/quote.hpp"

namespace platform::base {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsBlank(item.back())) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

Result<std::vector<std::string>> SplitExactList(std::string_view text) {
  std::vector<std::string> out;
  // Without this return the loop would refuse the empty text as an empty item 1.
  if (text.empty()) return out;
  for (size_t number = 1;; ++number) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item.empty()) return Error{"item " + std::to_string(number) + " is empty"};
    if (IsBlank(item.front()) || IsBlank(item.back())) {
      return Error{"item " + std::to_string(number) + " " + Quote(item) + " has a blank around it"};
    }
    out.emplace_back(item);
    // Tested before the cut, so that a trailing comma is caught: "a:1," leaves an empty rest,
    // which the next round refuses as item 2.
    if (comma == std::string_view::npos) return out;
    text = text.substr(comma + 1);
  }
}

}  // namespace platform::base
