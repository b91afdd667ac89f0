// Records the frames of every throw by interposing the C++ runtime's __cxa_throw: the program's
// own definition wins over the runtime library's at link and load time, captures the frames and
// then hands over to the runtime's definition (found with dlsym(RTLD_NEXT)).
//
// Why interposition rather than an exception base class that captures in its constructor: faults
// come from anywhere (std::bad_alloc, std::out_of_range, library exceptions), and every one of
// them deserves the trace of its throw point. Capturing costs one frame walk per throw; this
// service throws only on faults, so the cost is not on any hot path.

#include <dlfcn.h>

#include <boost/stacktrace/safe_dump_to.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "platform/fault/throw_trace.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRABELT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MIRABELT_ASAN 1
#endif
#ifdef MIRABELT_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace platform::fault::internal {
namespace {

constexpr size_t kRingSize = 8;  // throws caught and rethrown inside clean-ups stay apart

struct Record {
  const void* object;
  const std::type_info* type;
  size_t count;
  const void* frames[kMaxFrames];
};

// Trivial types only: the ring lives in static TLS, costs nothing to set up per thread and is
// never allocated, so a throw of std::bad_alloc can still be recorded.
struct Ring {
  Record records[kRingSize];
  size_t next;
  bool capturing;
};

thread_local Ring ring;

void Capture(void* object, const std::type_info* type, const void* thrower) {
  if (ring.capturing) return;
  ring.capturing = true;
  Record& record = ring.records[ring.next % kRingSize];
  record.object = object;
  record.type = type;
  // Frame walk into raw storage: no allocation, no lock.
  void* raw[kMaxFrames + 8];
  size_t n = boost::stacktrace::safe_dump_to(0, raw, sizeof raw);
  n = std::min(n, std::size(raw));
  while (n > 0 && raw[n - 1] == nullptr) --n;  // the dump ends in a null frame
  // Start at the throwing function: drop the frames of the walk and of this interposer.
  size_t first = 0;
  for (size_t i = 0; i < n; ++i) {
    if (raw[i] == thrower) {
      first = i;
      break;
    }
  }
  record.count = std::min(n - first, kMaxFrames);
  for (size_t i = 0; i < record.count; ++i) record.frames[i] = raw[first + i];
  ++ring.next;
  ring.capturing = false;
}

}  // namespace

size_t ThrowFrames(const void* object, const std::type_info* type,
                   std::span<const void*> out) noexcept {
  size_t stored = std::min(ring.next, kRingSize);
  const Record* found = nullptr;
  for (size_t back = 1; back <= stored; ++back) {
    const Record& record = ring.records[(ring.next - back) % kRingSize];
    if (object != nullptr && record.object == object) {
      found = &record;
      break;
    }
    if (found == nullptr && type != nullptr && record.type != nullptr && *record.type == *type) {
      found = &record;
    }
  }
  if (found == nullptr) return 0;
  const size_t n = std::min(found->count, out.size());
  std::copy(found->frames, found->frames + n, out.begin());
  return n;
}

}  // namespace platform::fault::internal

namespace {

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow RuntimeCxaThrow() {
  static const CxaThrow real = [] {
    void* symbol = ::dlsym(RTLD_NEXT, "__cxa_throw");
    if (symbol == nullptr) std::abort();  // no C++ runtime below us: nothing sensible to do
    return reinterpret_cast<CxaThrow>(symbol);
  }();
  return real;
}

}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destructor)(void*)) {
  platform::fault::internal::Capture(object, type, __builtin_return_address(0));
#ifdef MIRABELT_ASAN
  // This definition replaces AddressSanitizer's own interceptor, which does this.
  __asan_handle_no_return();
#endif
  RuntimeCxaThrow()(object, type, destructor);
  __builtin_unreachable();
}
