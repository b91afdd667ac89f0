// The byte scans: every form built here (the scalar twin always, the SSE2 form where the
// target has it) must agree with a byte-by-byte reading of their contracts, for every special
// byte at every place around the word and vector boundaries and close to the end of the text.

#include "platform/json/scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::json {
namespace {

using FindFn = const char* (*)(const char*, const char*);

struct Form {
  const char* name;
  FindFn find_plain_end;
  FindFn find_special;
  bool (KeyPattern::*matches)(const char*) const;
};

std::vector<Form> Forms() {
  std::vector<Form> forms = {{"scalar", scan_detail::FindPlainEndScalar,
                              scan_detail::FindSpecialScalar, &KeyPattern::MatchesScalar}};
#if MIRABELT_JSON_SSE2
  forms.push_back({"sse2", scan_detail::FindPlainEndSse2, scan_detail::FindSpecialSse2,
                   &KeyPattern::MatchesSse2});
#endif
  forms.push_back({"chosen", FindPlainEnd, FindSpecial, &KeyPattern::Matches});
  return forms;
}

const char* ReferencePlainEnd(const char* body, const char* end) {
  for (const char* p = body; end - p > 1; ++p) {
    if (*p == '"') return p;
    if (scan_detail::IsSpecial(static_cast<unsigned char>(*p))) return nullptr;
  }
  return nullptr;
}

const char* ReferenceSpecial(const char* p, const char* end) {
  while (p < end && !scan_detail::IsSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Bytes that end a plain run, and neighbours of them that do not.
constexpr unsigned char kProbes[] = {'"', '\\', 0x00, 0x1F, 0x80, 0xC3, 0xFF,
                                     ' ', '!',  '#',  '[',  ']',  0x7F, 0x21};

TEST(ScanTest, PlainEndAndSpecialAgreeWithTheirContracts) {
  for (const Form& form : Forms()) {
    SCOPED_TRACE(form.name);
    for (size_t size = 0; size <= 40; ++size) {
      for (size_t at = 0; at <= size; ++at) {
        for (const unsigned char probe : kProbes) {
          // A plain run with one probe byte at `at` (none when at == size), then a tail that
          // keeps the scan inside the text; the text ends right after `size` bytes too.
          std::string text(size, 'a');
          if (at < size) text[at] = static_cast<char>(probe);
          for (const size_t tail : {size_t{0}, size_t{1}, size_t{20}}) {
            const std::string whole = text + std::string(tail, '"');
            const char* const begin = whole.data();
            const char* const end = begin + whole.size();
            SCOPED_TRACE(testing::Message() << "size " << size << " at " << at << " probe "
                                            << int{probe} << " tail " << tail);
            EXPECT_EQ(form.find_plain_end(begin, end), ReferencePlainEnd(begin, end));
            EXPECT_EQ(form.find_special(begin, end), ReferenceSpecial(begin, end));
          }
        }
      }
    }
  }
}

TEST(KeyPatternTest, MatchesExactlyItsBytes) {
  const std::string_view keys[] = {"",
                                   "id",
                                   "kind",
                                   "traceId",
                                   "serviceName",
                                   "remoteEndpoint",
                                   "http.status_code",
                                   "mvc.controller.method",
                                   "a-key-of-28-bytes-exactly-xx"};
  for (const Form& form : Forms()) {
    SCOPED_TRACE(form.name);
    for (const std::string_view key : keys) {
      const KeyPattern pattern = KeyPattern::ForKey(key);
      const std::string compact = "\"" + std::string(key) + "\":";
      ASSERT_EQ(pattern.bytes(), compact);
      // Text with the key, then bytes that must not matter, padded to the pattern's reach.
      const std::string text = compact + "\"value\"" + std::string(KeyPattern::kReach, 'z');
      EXPECT_TRUE((pattern.*form.matches)(text.data())) << key;
      // Any one byte of the compact form changed: no match.
      for (size_t i = 0; i < compact.size(); ++i) {
        std::string changed = text;
        changed[i] ^= 0x20;
        EXPECT_FALSE((pattern.*form.matches)(changed.data())) << key << " byte " << i;
      }
    }
    // The default pattern is the empty key, not "anything".
    const KeyPattern empty;
    const std::string text(KeyPattern::kReach, 'x');
    EXPECT_FALSE((empty.*form.matches)(text.data()));
  }
}

}  // namespace
}  // namespace platform::json
