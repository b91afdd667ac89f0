// In a translation unit of its own, so that no caller sees new and delete inlined together.

#include "counting_new.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// One counter per thread needs no atomic, and a difference taken around a piece of code leaves out
// what other threads allocate meanwhile.
thread_local uint64_t allocations = 0;

// Counts before calling malloc, so a failed attempt counts as well.
void* Allocate(size_t size) noexcept {
  ++allocations;
  // malloc(0) may return null, which the callers would take for failure, so a request for 0 bytes
  // asks for 1.
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateOrThrow(size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace testing_support {
uint64_t ThreadAllocations() { return allocations; }
}  // namespace testing_support

[[gnu::noinline]] void* operator new(size_t size) { return AllocateOrThrow(size); }
[[gnu::noinline]] void* operator new[](size_t size) { return AllocateOrThrow(size); }
[[gnu::noinline]] void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
[[gnu::noinline]] void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
// Each delete form ends in std::free because each new form gets its memory from malloc; the sized
// ones ignore the size.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
