#pragma once
// Text quoted the way Go's strconv.Quote (and so its %q) quotes it: in double quotes, with
// backslash escapes for quotes, backslashes, control characters, characters that do not print
// and bytes that are not valid UTF-8. Used wherever a value from outside is shown in a message,
// so that the message stays one line whatever the value holds.
//
// Pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace platform::base {

// "端口" gives "\"端口\"", a tab gives "\"\\t\"", a lone byte 0xe4 gives "\"\\xe4\"".
std::string Quote(std::string_view text);

}  // namespace platform::base
