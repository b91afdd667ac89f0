#pragma once
// A global operator new that counts, per thread, the allocations it makes; linked into the
// benchmarks that report allocations per operation. Thread safety: each thread counts its own.

#include <cstdint>

namespace bench {

// Allocations (operator new calls of any form) this thread has made so far.
uint64_t ThreadAllocations();

}  // namespace bench
