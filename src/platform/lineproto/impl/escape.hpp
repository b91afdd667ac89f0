#pragma once
// The escaping of tag keys and values (a backslash before every comma, blank and equals sign)
// into a caller's buffer, in a scalar form and, where the target has SSE2, a vector form that
// finds the three bytes 16 at a time in one pass. Both are always built; EscapeTag is the one
// the encoder uses: the scalar one when the build asks for the scalar code everywhere (CMake
// -DMIRABELT_SIMD=OFF defines MIRABELT_SCALAR for every target, as for the JSON layer).
//
// REQUIRES of every form: `dst` has room for kEscapeRoom(raw.size()) bytes. Returns the bytes
// written; the bytes after them, up to the room, are unspecified. Pure functions.

#include <cstddef>
#include <string_view>

namespace platform::lineproto::impl {

// Every byte may take a backslash, and the vector form may store up to 16 bytes past its end.
constexpr size_t kEscapeRoom(size_t raw_size) { return 2 * raw_size + 16; }

size_t EscapeTagScalar(char* dst, std::string_view raw);
// The vector form, or the scalar one where the target has no SSE2.
size_t EscapeTagVector(char* dst, std::string_view raw);

#if defined(MIRABELT_SCALAR)
inline constexpr bool kEscapeTagIsVector = false;
#else
inline constexpr bool kEscapeTagIsVector = true;
#endif

inline size_t EscapeTag(char* dst, std::string_view raw) {
  if constexpr (kEscapeTagIsVector) {
    return EscapeTagVector(dst, raw);
  } else {
    return EscapeTagScalar(dst, raw);
  }
}

}  // namespace platform::lineproto::impl
