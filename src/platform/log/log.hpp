#pragma once
// Process-wide output: the standard logger on standard error, plain printing on standard output,
// and line loggers on a file of their own (the service log).
//
// Thread safety: every function here may be called from any thread. Each call issues exactly one
// write(2), so lines of different threads never interleave, though they may come in any order.
// Nothing is buffered in user space, so a fatal exit loses nothing that was written before it.

#include <source_location>
#include <string_view>

namespace platform::log {

// Writes `text` to standard output as it is, in one write. Adds no line end.
void Print(std::string_view text);

// Writes `text` and a line end to standard output, in one write.
void PrintLine(std::string_view text);

// Standard logger: "YYYY/MM/DD HH:MM:SS text\n" in local time, on standard error.
void Std(std::string_view text);

// Standard logger's fatal variant: writes the line, then ends the process at once with exit
// status 1. Pending clean-ups, destructors and atexit handlers do not run.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace platform::log
