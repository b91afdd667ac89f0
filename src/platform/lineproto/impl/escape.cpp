#include "platform/lineproto/impl/escape.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::lineproto::impl {
namespace {

constexpr bool IsSpecial(char c) { return c == ',' || c == ' ' || c == '='; }

}  // namespace

size_t EscapeTagScalar(char* dst, std::string_view raw) {
  char* out = dst;
  for (char c : raw) {
    if (IsSpecial(c)) *out++ = '\\';
    *out++ = c;
  }
  return static_cast<size_t>(out - dst);
}

size_t EscapeTagVector(char* dst, std::string_view raw) {
#if defined(__SSE2__)
  const char* src = raw.data();
  const size_t n = raw.size();
  char* out = dst;
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i equals = _mm_set1_epi8('=');
  size_t at = 0;
  // Each block is stored whole and its specials fixed up by storing again from the special
  // on: 16-byte stores that overlap, instead of a copy call per run. A run's store reads up
  // to 16 bytes from its start, so the last block whose runs could read past the end of
  // `raw` is left to the scalar loop.
  for (; at + 32 <= n; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, blank)),
                     _mm_cmpeq_epi8(v, equals));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    if (mask == 0) {
      out += 16;
      continue;
    }
    size_t start = 0;
    do {
      const size_t special = static_cast<size_t>(__builtin_ctz(mask));
      out += special - start;
      *out++ = '\\';
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + special)));
      start = special;
      mask &= mask - 1;
    } while (mask != 0);
    out += 16 - start;
  }
  out += EscapeTagScalar(out, raw.substr(at));
  return static_cast<size_t>(out - dst);
#else
  return EscapeTagScalar(dst, raw);
#endif
}

}  // namespace platform::lineproto::impl
