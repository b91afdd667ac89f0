#pragma once
// A global operator new that counts, per thread, the allocations it makes: linked into the tests
// and benchmarks that show a steady state allocating nothing. Every form of operator new and
// delete is replaced, so that no allocation is left to another allocator to pair with ours. A
// binary that links it must not link another replacement (a sanitizer's runtime brings one; TSan
// builds leave these binaries out).
//
// Thread safety: each thread counts its own.

#include <cstdint>

namespace testing_support {

// Allocations (operator new calls of any form) this thread has made so far.
uint64_t ThreadAllocations();

}  // namespace testing_support
