#pragma once
// A hash for maps keyed by text, so that a string_view can be looked up without a copy.
//
// Thread safety: stateless.

#include <cstddef>
#include <functional>
#include <string_view>

namespace service {

// Hashes text of any string type alike (heterogeneous lookup).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace service
