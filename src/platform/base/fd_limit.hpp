#pragma once
// The process's descriptor limit (RLIMIT_NOFILE). A long-running server raises its soft limit to
// the hard one at start, so that the limit it plans with is the largest it may have.
//
// Thread safety: call RaiseDescriptorLimit at start, before other threads open descriptors;
// DescriptorLimit may be called from any thread.

#include <cstdint>

namespace platform::base {

// Raises the soft descriptor limit to the hard limit (to the kernel's per-process maximum when
// the hard limit is unlimited). Returns the soft limit in force afterwards; a limit that cannot
// be raised stays as it was.
uint64_t RaiseDescriptorLimit();

// The soft descriptor limit in force now.
uint64_t DescriptorLimit();

}  // namespace platform::base
