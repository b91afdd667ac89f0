// Key folding.

#include "platform/json/unicode.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace platform::json {
namespace {

TEST(EqualFoldAsciiTest, SimpleCaseFolding) {
  struct FoldCase {
    std::string_view key;
    std::string_view name;
    bool equal;
  };
  const FoldCase cases[] = {
      {"kind", "kind", true},
      {"KIND", "kind", true},
      {"Kind", "kind", true},
      {"kInD", "kind", true},
      {"\xE2\x84\xAAind", "kind", true},  // KELVIN SIGN folds onto k
      {"\xE2\x84\xAA"
       "IND",
       "kind", true},
      {"\xC5\xBFhared", "shared", true},  // LONG S folds onto s
      {"\xC5\xBF"
       "HARED",
       "shared", true},
      {"HTTP.Method", "http.method", true},
      {"\xE2\x84\xAAind", "sind", false},  // the Kelvin sign is no s
      {"\xC5\xBFind", "kind", false},
      {"k\xC4\xB1nd", "kind", false},  // dotless i does not fold onto i
      {"k\xC4\xB0nd", "kind", false},  // nor does dotted capital I
      {"kind ", "kind", false},
      {"kin", "kind", false},
      {"", "kind", false},
      {"", "", true},
      {"http_method", "http.method", false},
      {"[ind", "kind", false},  // '[' is not a letter: no folding onto '{' or 'K'
      {"@", "`", false},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.key, c.name), c.equal) << c.key << " vs " << c.name;
  }
}

}  // namespace
}  // namespace platform::json
