#pragma once
// Byte scans behind the reader's fast paths and those of its callers: where a string body's
// plain run ends, and whether the text at a place is one given object key in compact form.
//
// Each scan has a vector form (SSE2) and a scalar twin (eight bytes at a time where the byte
// order allows); simd.hpp picks one, and both are built wherever SSE2 is, so that tests can
// hold them against each other. Inline: they run for every string of a message.
//
// Pure functions and plain values, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/json/simd.hpp"

namespace platform::json {

namespace scan_detail {

// The bytes that end a plain run of a string body: the closing quote, a backslash, a raw
// control character, or any byte from 0x80 up (which may start invalid UTF-8).
constexpr bool IsSpecial(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Marks (the high bit of a byte) the special bytes of eight bytes loaded little-endian. The
// lowest marked byte is exactly the first special one; a borrow can mark bytes above it
// falsely, never below.
inline uint64_t SpecialBytes(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  // (x - 1) & ~x has the high bit of every zero byte of x set, and of no byte below the first.
  const auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x; };
  const uint64_t quote = zero_bytes(word ^ (kOnes * '"'));
  const uint64_t backslash = zero_bytes(word ^ (kOnes * '\\'));
  const uint64_t control = (word - kOnes * 0x20) & ~word;  // bytes below 0x20
  return (quote | backslash | control | word) & kHighs;
}
#endif

[[gnu::always_inline]] inline const char* FindPlainEndScalar(const char* body, const char* end) {
  const char* p = body;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // More than eight bytes a round, so that a closing quote found has a byte after it.
  for (; end - p > 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (const uint64_t marks = SpecialBytes(word)) {
      const char* const first = p + (__builtin_ctzll(marks) >> 3);
      return *first == '"' ? first : nullptr;
    }
  }
#endif
  for (; end - p > 1; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (IsSpecial(c)) return nullptr;
  }
  return nullptr;
}

// The scalar scan out of line, for the vector forms' rare tails.
[[gnu::noinline]] inline const char* FindPlainEndTail(const char* body, const char* end) {
  return FindPlainEndScalar(body, end);
}

inline const char* FindSpecialScalar(const char* p, const char* end) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (const uint64_t marks = SpecialBytes(word)) return p + (__builtin_ctzll(marks) >> 3);
  }
#endif
  while (p < end && !IsSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}

#if MIRABELT_JSON_SSE2
// The special bytes of the 16 at `at`, one bit each.
[[gnu::always_inline]] inline uint32_t SpecialMask(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // The signed compare with 0x20 catches control characters and every byte from 0x80 up.
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                       _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
  return static_cast<uint32_t>(_mm_movemask_epi8(special));
}

[[gnu::always_inline]] inline const char* FindPlainEndSse2(const char* body, const char* end) {
  const char* p = body;
  // More than 16 bytes a round, so that a closing quote found has a byte after it.
  for (; end - p > 16; p += 16) {
    if (const uint32_t mask = SpecialMask(p)) {
      const char* const first = p + __builtin_ctz(mask);
      return *first == '"' ? first : nullptr;
    }
  }
  // The text's last bytes (a message's last key, often): the scalar twin.
  return FindPlainEndTail(p, end);
}

inline const char* FindSpecialSse2(const char* p, const char* end) {
  for (; end - p >= 16; p += 16) {
    if (const uint32_t mask = SpecialMask(p)) return p + __builtin_ctz(mask);
  }
  return FindSpecialScalar(p, end);
}
#endif

}  // namespace scan_detail

// The closing quote of a string body that starts at `body`, when the body is plain (printable
// ASCII other than '\\') and the quote is not the last byte before `end`; null otherwise, and
// the caller then reads the string the general way. REQUIRES: body <= end.
[[gnu::always_inline]] inline const char* FindPlainEnd(const char* body, const char* end) {
#if MIRABELT_JSON_SSE2
  return scan_detail::FindPlainEndSse2(body, end);
#else
  return scan_detail::FindPlainEndScalar(body, end);
#endif
}

// The first byte in [p, end) that ends a plain run (scan_detail::IsSpecial), or `end`.
inline const char* FindSpecial(const char* p, const char* end) {
#if MIRABELT_JSON_SSE2
  return scan_detail::FindSpecialSse2(p, end);
#else
  return scan_detail::FindSpecialScalar(p, end);
#endif
}

// One object key in compact form, its quoted body and the colon after it ("kind":), for a
// caller that guesses which key comes next: Matches compares the text at a place with it in a
// few instructions, whatever the key's length. A match means the text there is exactly that
// key, well-formed and plain, and its value starts size() bytes on.
class KeyPattern {
 public:
  static constexpr size_t kMaxSize = 31;  // keys of up to 28 bytes
  static constexpr size_t kReach = 32;    // bytes that Matches reads

  // The empty key, "":.
  constexpr KeyPattern() : KeyPattern(std::string_view("\"\":", 3)) {}
  // REQUIRES: `compact` is a plain key in compact form, at most kMaxSize bytes.
  constexpr explicit KeyPattern(std::string_view compact) : size_(compact.size()) {
    for (size_t i = 0; i < compact.size(); ++i) bytes_[i] = compact[i];
  }
  // The pattern of `name`, a key of plain bytes. REQUIRES: name.size() + 3 <= kMaxSize.
  static constexpr KeyPattern ForKey(std::string_view name) {
    KeyPattern pattern;
    pattern.size_ = name.size() + 3;
    pattern.bytes_[0] = '"';
    for (size_t i = 0; i < name.size(); ++i) pattern.bytes_[i + 1] = name[i];
    pattern.bytes_[name.size() + 1] = '"';
    pattern.bytes_[name.size() + 2] = ':';
    return pattern;
  }

  size_t size() const { return size_; }
  std::string_view bytes() const { return {bytes_, size_}; }

  // REQUIRES: kReach bytes are readable at `at`.
  bool Matches(const char* at) const {
#if MIRABELT_JSON_SSE2
    return MatchesSse2(at);
#else
    return MatchesScalar(at);
#endif
  }

  bool MatchesScalar(const char* at) const {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t diff = 0;
    for (size_t i = 0; i < kReach / 8; ++i) {
      uint64_t text, want;
      std::memcpy(&text, at + 8 * i, sizeof text);
      std::memcpy(&want, bytes_ + 8 * i, sizeof want);
      // The low `used` bytes of this word belong to the pattern.
      const size_t used = size_ > 8 * i ? size_ - 8 * i : 0;
      const uint64_t mask = used >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * used)) - 1;
      diff |= (text ^ want) & mask;
    }
    return diff == 0;
#else
    return std::memcmp(at, bytes_, size_) == 0;
#endif
  }

#if MIRABELT_JSON_SSE2
  bool MatchesSse2(const char* at) const {
    const auto load = [](const char* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const __m128i low = _mm_cmpeq_epi8(load(at), load(bytes_));
    const __m128i high = _mm_cmpeq_epi8(load(at + 16), load(bytes_ + 16));
    const uint32_t equal = static_cast<uint32_t>(_mm_movemask_epi8(low)) |
                           static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16;
    const uint32_t want = (uint32_t{1} << size_) - 1;
    return (equal & want) == want;
  }
#endif

 private:
  char bytes_[kReach] = {};
  uint32_t size_ = 0;
};

}  // namespace platform::json
