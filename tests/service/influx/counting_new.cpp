// A global operator new that counts the allocations of each thread, for the steady-state test.
// In a translation unit of its own, so that no caller sees new and delete inlined together.

#include <cstdint>
#include <cstdlib>
#include <new>

namespace testing_support {
thread_local uint64_t thread_allocations = 0;
}  // namespace testing_support

void* operator new(size_t size) {
  ++testing_support::thread_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
