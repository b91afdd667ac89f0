#pragma once
// Comma-separated lists as settings and command lines write them ("a:9092,b:9092"). Pure.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace platform::base {

// Splits `text` at every comma, trimming blanks and tabs around each entry and dropping empty
// entries: "a, b,,c " gives {"a", "b", "c"}. For lists whose items are written as people write
// them in mail headers, and for lists the program builds itself.
std::vector<std::string> SplitList(std::string_view text);

// Splits `text` at every comma and keeps each item exactly as written, refusing what SplitList
// would quietly mend: an empty item ("a:1,,b:2", a trailing comma) and blanks or tabs around an
// item ("a:1, b:2"). The empty text is the empty list. Errors name the item, counted from 1:
// "item 2 is empty", "item 2 \" b:2\" has a blank around it".
Result<std::vector<std::string>> SplitExactList(std::string_view text);

}  // namespace platform::base
