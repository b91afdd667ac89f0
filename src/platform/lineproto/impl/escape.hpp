#pragma once
// The escaping of tag keys and values (a backslash before every comma, blank and equals sign)
// into a caller's buffer, in a scalar form and, where the target has SSE2, a vector form that
// finds the three bytes 16 at a time in one pass. Both are always built; EscapeTag is the one
// the encoder uses (the scalar one when built with MIRABELT_SIMD off).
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

inline size_t EscapeTag(char* dst, std::string_view raw) {
#if defined(MIRABELT_NO_SIMD)
  return EscapeTagScalar(dst, raw);
#else
  return EscapeTagVector(dst, raw);
#endif
}

}  // namespace platform::lineproto::impl
