#pragma once
// Out of memory on demand, for tests of the paths that must work without allocating. Linking
// mirabelt_alloc_failure replaces the program's global operator new and delete (every form but
// the aligned ones) with versions over malloc and free; while a ScopedAllocationFailure lives,
// operator new throws std::bad_alloc and its nothrow forms return null, on every thread.
//
// ThreadSanitizer's runtime brings operator new and delete of its own, which cannot be
// replaced: under it the switch does nothing, and kAllocationFailureWorks says so, for tests to
// skip.
//
// Thread safety: the switch is one atomic flag. Use it in a child process (a death test), since
// every thread of the process is affected while it is on.

namespace testing_support {

#if defined(__SANITIZE_THREAD__)
#define MIRABELT_ALLOCATION_FAILURE 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MIRABELT_ALLOCATION_FAILURE 0
#endif
#endif
#ifndef MIRABELT_ALLOCATION_FAILURE
#define MIRABELT_ALLOCATION_FAILURE 1
#endif

inline constexpr bool kAllocationFailureWorks = MIRABELT_ALLOCATION_FAILURE;

class ScopedAllocationFailure {
 public:
  ScopedAllocationFailure() noexcept;
  ~ScopedAllocationFailure();
  ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
  ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

}  // namespace testing_support
