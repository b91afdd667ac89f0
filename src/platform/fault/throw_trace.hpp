#pragma once
// Frames recorded at throw points. Internal to the fault layer.
//
// Thread safety: each thread has its own ring; only the owning thread reads or writes it.

#include <cstddef>
#include <typeinfo>
#include <vector>

namespace platform::fault::internal {

// The frames (return addresses, innermost first, starting at the throwing function) recorded
// when the exception object `object` of type `type` was thrown on this thread. `object` may be
// null: then the latest throw of `type` counts. Empty when no recorded throw matches.
std::vector<const void*> ThrowFrames(const void* object, const std::type_info* type);

}  // namespace platform::fault::internal
