#pragma once
// System error texts, in the lower-case form that error messages embed after a colon
// ("write: connection refused"), as Go's syscall errors read. Thread-safe.

#include <string>

namespace platform::base {

// The text of errno value `code`: "connection refused", "no such file or directory".
std::string ErrnoText(int code);

}  // namespace platform::base
