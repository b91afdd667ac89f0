/*
 * Routes plain and nothrow operator new through one check of a shared atomic flag, which the scope
 * object sets and clears. The storage comes from malloc, so the matching deletes hand it to free.
 */
#include "alloc_failure.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace testing_support {
namespace {

// A switch rather than a count, so scopes do not nest: the end of an inner one lets allocation
// succeed again for the outer.
std::atomic<bool> failing{false};

}  // namespace

ScopedAllocationFailure::ScopedAllocationFailure() noexcept { failing.store(true); }
ScopedAllocationFailure::~ScopedAllocationFailure() { failing.store(false); }

}  // namespace testing_support

#if MIRABELT_ALLOCATION_FAILURE
namespace {

void* Allocate(std::size_t size) noexcept {
  if (testing_support::failing.load(std::memory_order_relaxed)) return nullptr;
  // malloc(0) may return null, which AllocateOrThrow would take for exhaustion, so an empty
  // request asks for one byte.
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateOrThrow(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
