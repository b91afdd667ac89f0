#pragma once
// ASCII letter case, for the protocols whose names compare without regard to it (HTTP header
// names, SMTP keywords) and as the ASCII half of JSON's key folding. Bytes outside A-Z and a-z
// are never changed, so UTF-8 text passes through untouched. Pure functions.

#include <cstddef>
#include <string_view>

namespace platform::base {

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// True when `a` and `b` are equal once ASCII letters are folded to one case.
constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace platform::base
