#include "platform/lineproto/impl/escape.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::lineproto::impl {
namespace {

using EscapeFn = size_t (*)(char*, std::string_view);

// The buffer is sized before escaping and cut to the length the escaper returns. An escaper that
// reports more than it wrote leaves '?' in the result, and the comparison fails.
std::string Escaped(EscapeFn escape, std::string_view raw) {
  std::string out(kEscapeRoom(raw.size()), '?');
  out.resize(escape(out.data(), raw));
  return out;
}

struct Form {
  const char* name;
  EscapeFn escape;
};
const Form kForms[] = {{"scalar", &EscapeTagScalar}, {"vector", &EscapeTagVector}};

// One switch for the whole build: -DMIRABELT_SIMD=OFF gives the scalar form here as it does in
// the JSON layer, and the build defines it for this test as for the library.
TEST(EscapeTag, TheEncodersFormFollowsTheBuildsSwitch) {
#if defined(MIRABELT_SCALAR)
  EXPECT_FALSE(kEscapeTagIsVector);
#else
  EXPECT_TRUE(kEscapeTagIsVector);
#endif
}

TEST(EscapeTag, Table) {
  struct Case {
    std::string raw;
    std::string escaped;
  };
  const std::string run15(15, 'a');
  const std::string run16(16, 'a');
  const std::string run31(31, 'a');
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {",", "\\,"},
      {" = ,", "\\ \\=\\ \\,"},
      {"a\\,b\n\"c\t", "a\\\\,b\n\"c\t"},  // only comma, blank and equals take one
      {std::string(40, ','),
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\\,";
         return s;
       }()},
      // Specials at the edges of 16-byte blocks, and runs across them.
      {run15 + "," + run16 + "=" + run15, run15 + "\\," + run16 + "\\=" + run15},
      {run16 + " " + run31 + ",", run16 + "\\ " + run31 + "\\,"},
      {"," + run31 + run16 + ",", "\\," + run31 + run16 + "\\,"},
      {"\xE4\xB8\xAD \xE6\x96\x87" + run31, "\xE4\xB8\xAD\\ \xE6\x96\x87" + run31},
  };
  for (const Form& form : kForms) {
    for (const Case& c : cases) {
      EXPECT_EQ(Escaped(form.escape, c.raw), c.escaped) << form.name << ": " << c.raw;
    }
  }
}

// Both forms agree on texts of every length up to a few blocks, with specials anywhere.
TEST(EscapeTag, VectorFormAgreesWithScalarForm) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  uint64_t state = 0x5eed;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  const char alphabet[] = {',', ' ', '=', 'a', '\\', '"', '\n', '\x80'};
  for (size_t size = 0; size < 100; ++size) {
    for (int round = 0; round < 20; ++round) {
      std::string raw(size, 'x');
      // From no specials to mostly specials.
      for (char& c : raw) {
        // With round % 9 at 0 no byte is replaced, at 4 about half are, and at 8 every one is.
        if (next() % 8 < static_cast<uint64_t>(round % 9)) c = alphabet[next() % 8];
      }
      EXPECT_EQ(Escaped(&EscapeTagVector, raw), Escaped(&EscapeTagScalar, raw)) << raw;
    }
  }
}

}  // namespace
}  // namespace platform::lineproto::impl
