#pragma once
// Frames to names and source lines, for fault reports. Internal to the fault layer.
//
// Boost.Stacktrace's libbacktrace backend keeps a debug-info cache per thread and never frees
// it; symbolizing on the (short-lived) threads that fault would leak one cache per faulting HTTP
// connection and read the debug info anew every time. So frames are named on one long-lived
// symbolizer thread, started at the first fault, which reads the debug info once.
//
// Where naming cannot be had (no thread can be started, the caller is the symbolizer thread
// itself, memory is short) a trace holds the frames' addresses only, which needs no debug
// information, no thread and no allocation.
//
// Thread safety: every function may be called from any thread; requests are named one at a time.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fault/throw_trace.hpp"

namespace platform::fault::internal {

// Names and source lines of `frames` into `out`, one frame a line (" 0# name at file:line\n"),
// cut at `limit` bytes. Returns false, with `out` in no particular state, when naming cannot be
// had.
bool SymbolizeFrames(std::span<const void* const> frames, size_t limit, std::string& out) noexcept;

// The addresses-only trace of `frames` (" 0# 0x5598c6c3a1f2\n" a frame), cut at `limit` bytes,
// written into `buffer` and viewed from there. A buffer of kAddressTraceBytes holds every frame
// a throw keeps.
inline constexpr size_t kAddressTraceBytes = kMaxFrames * 32;
std::string_view AddressTrace(std::span<const void* const> frames, size_t limit,
                              std::span<char> buffer) noexcept;

// Test seam: while set, the symbolizer thread calls `hook` before it serves each request,
// outside any fault handling of its own, so that a fault the hook raises is a fault of the
// symbolizer thread. Pass an empty function to remove it.
void SetSymbolizerHookForTesting(std::function<void()> hook);

}  // namespace platform::fault::internal
