/*
 * Cuts a comma-separated text into trimmed, owned strings in their original order, keeping
 * duplicates and blanks inside an entry.
 */
#include "platform/base/split_list.hpp"

namespace platform::base {

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    // With no comma left, `comma` is npos and substr takes the whole rest; the next line then
    // empties `text` to end the loop.
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

}  // namespace platform::base
