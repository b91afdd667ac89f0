#pragma once
// Comma-separated lists as settings and command lines write them ("a:9092, b:9092"). Pure.

#include <string>
#include <string_view>
#include <vector>

namespace platform::base {

// Splits `text` at every comma, trimming blanks and tabs around each entry and dropping empty
// entries: "a, b,,c " gives {"a", "b", "c"}.
std::vector<std::string> SplitList(std::string_view text);

}  // namespace platform::base
