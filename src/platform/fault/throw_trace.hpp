#pragma once
// Frames recorded at throw points. Internal to the fault layer.
//
// Thread safety: each thread has its own ring; only the owning thread reads or writes it.

#include <cstddef>
#include <span>
#include <typeinfo>

namespace platform::fault::internal {

// The most frames a throw keeps.
inline constexpr size_t kMaxFrames = 64;

// Copies into `out` the frames (return addresses, innermost first, starting at the throwing
// function) recorded when the exception object `object` of type `type` was thrown on this thread,
// and returns how many it copied: at most out.size(), none when no recorded throw matches.
// `object` may be null: then the latest throw of `type` counts. Allocates nothing.
size_t ThrowFrames(const void* object, const std::type_info* type,
                   std::span<const void*> out) noexcept;

}  // namespace platform::fault::internal
