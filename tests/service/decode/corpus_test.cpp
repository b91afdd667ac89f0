// The public JSONTestSuite corpus, read in place: malformed documents must give a syntax
// error and leave the list alone, well-formed ones must not, and the documents the JSON
// standard leaves open are decided here one by one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/span_decoder.hpp"
#include "service/trace_msg.hpp"
#include "span_printing.hpp"
#include "support.hpp"

namespace service {
namespace {

namespace fs = std::filesystem;
using Kind = DecodeError::Kind;

// `part` is the name of a directory inside the corpus; the tests below read test_parsing and
// test_transform.
fs::path CorpusDir(std::string_view part) {
  return testing_support::TestDataDir() / "jsontestsuite" / part;
}

// The directory iterator promises no order, so the paths are sorted to make runs and their failure
// output comparable. Every entry is taken, without a filter on type or extension.
std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// A type error does not count. The corpus holds JSON of any shape, so a document can be perfectly
// well-formed and still not be an array of spans; the parsing test judges the grammar alone.
bool IsSyntaxError(const std::optional<DecodeError>& error) {
  return error.has_value() && error->kind == Kind::kSyntax;
}

// kWellFormed still permits a type error: it says only that the grammar accepts the document.
enum class Verdict { kWellFormed, kSyntaxError };

// The implementation-defined documents and how our rules decide them.
const std::map<std::string, std::pair<Verdict, const char*>>& ImplementationDefined() {
  constexpr Verdict kOk = Verdict::kWellFormed, kBad = Verdict::kSyntaxError;
  // Built once, on the first call, and kept until the program ends, so the returned reference and
  // iterators into the map stay valid for callers. Each entry pairs the verdict with the reason
  // for it.
  static const std::map<std::string, std::pair<Verdict, const char*>> verdicts = {
      {"i_number_double_huge_neg_exp.json", {kOk, "number grammar only; no field holds it"}},
      {"i_number_huge_exp.json", {kOk, "number grammar only"}},
      {"i_number_neg_int_huge_exp.json", {kOk, "number grammar only"}},
      {"i_number_pos_double_huge_exp.json", {kOk, "number grammar only"}},
      {"i_number_real_neg_overflow.json", {kOk, "number grammar only"}},
      {"i_number_real_pos_overflow.json", {kOk, "number grammar only"}},
      {"i_number_real_underflow.json", {kOk, "number grammar only"}},
      {"i_number_too_big_neg_int.json", {kOk, "beyond int64 is a type error at most"}},
      {"i_number_too_big_pos_int.json", {kOk, "beyond int64 is a type error at most"}},
      {"i_number_very_big_negative_int.json", {kOk, "beyond int64 is a type error at most"}},
      {"i_object_key_lone_2nd_surrogate.json", {kOk, "lone surrogate escape becomes U+FFFD"}},
      {"i_string_1st_surrogate_but_2nd_missing.json", {kOk, "lone surrogate becomes U+FFFD"}},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", {kOk, "lone surrogate becomes U+FFFD"}},
      {"i_string_UTF-16LE_with_BOM.json", {kBad, "UTF-16 and byte-order marks are not text"}},
      {"i_string_UTF-8_invalid_sequence.json", {kOk, "invalid UTF-8 becomes U+FFFD"}},
      {"i_string_UTF8_surrogate_U+D800.json", {kOk, "encoded surrogate becomes U+FFFD"}},
      {"i_string_incomplete_surrogate_and_escape_valid.json", {kOk, "lone surrogate"}},
      {"i_string_incomplete_surrogate_pair.json", {kOk, "lone surrogate"}},
      {"i_string_incomplete_surrogates_escape_valid.json", {kOk, "lone surrogates"}},
      {"i_string_invalid_lonely_surrogate.json", {kOk, "lone surrogate"}},
      {"i_string_invalid_surrogate.json", {kOk, "lone surrogate"}},
      {"i_string_invalid_utf-8.json", {kOk, "invalid UTF-8 becomes U+FFFD"}},
      {"i_string_inverted_surrogates_U+1D11E.json", {kOk, "low before high: two U+FFFD"}},
      {"i_string_iso_latin_1.json", {kOk, "Latin-1 byte becomes U+FFFD"}},
      {"i_string_lone_second_surrogate.json", {kOk, "lone surrogate"}},
      {"i_string_lone_utf8_continuation_byte.json", {kOk, "invalid UTF-8 becomes U+FFFD"}},
      {"i_string_not_in_unicode_range.json", {kOk, "beyond U+10FFFF becomes U+FFFD"}},
      {"i_string_overlong_sequence_2_bytes.json", {kOk, "overlong form becomes U+FFFD"}},
      {"i_string_overlong_sequence_6_bytes.json", {kOk, "overlong form becomes U+FFFD"}},
      {"i_string_overlong_sequence_6_bytes_null.json", {kOk, "overlong form becomes U+FFFD"}},
      {"i_string_truncated-utf-8.json", {kOk, "truncated UTF-8 becomes U+FFFD"}},
      {"i_string_utf16BE_no_BOM.json", {kBad, "NUL bytes outside strings"}},
      {"i_string_utf16LE_no_BOM.json", {kBad, "NUL bytes outside strings"}},
      {"i_structure_500_nested_arrays.json", {kOk, "well within the depth limit"}},
      {"i_structure_UTF-8_BOM_empty_object.json", {kBad, "a byte-order mark is no value"}},
  };
  return verdicts;
}

TEST(JsonTestSuiteTest, ParsingCorpus) {
  const std::vector<fs::path> files = Files(CorpusDir("test_parsing"));
  // With an empty listing the loop below would pass without having tested a single document.
  ASSERT_FALSE(files.empty()) << CorpusDir("test_parsing");
  // Three default spans, as in the list handed to the decoder. A list that was left alone still
  // has three, while one that was cleared has none, so the two can be told apart.
  const std::vector<TraceMsg> untouched(3);
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    const std::string msg = testing_support::ReadFile(file);
    SpanList list(3);
    const std::optional<DecodeError> error = DecodeSpans(msg, list);
    bool want_syntax_error;
    // The first letter of a corpus file name carries the verdict: n must be refused and y
    // accepted. Any other name needs an entry in the table above, and a file without one stops the
    // test, so that a new document cannot slip through undecided.
    switch (name[0]) {
      case 'n':
        want_syntax_error = true;
        break;
      case 'y':
        want_syntax_error = false;
        break;
      default: {
        const auto it = ImplementationDefined().find(name);
        ASSERT_NE(it, ImplementationDefined().end()) << "no verdict for " << name;
        want_syntax_error = it->second.first == Verdict::kSyntaxError;
        SCOPED_TRACE(it->second.second);
      }
    }
    EXPECT_EQ(IsSyntaxError(error), want_syntax_error) << (error ? error->text : "no error");
    if (want_syntax_error) {
      EXPECT_EQ(list.spans, untouched);
      // Text decoded before the error was found must not stay behind in the list either.
      EXPECT_TRUE(list.text.empty());
    } else if (error) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // A well-formed document may fail only because its value does not fit the spans, and such
      // errors begin with these words.
      EXPECT_EQ(error->text.rfind("json: cannot unmarshal ", 0), 0u) << error->text;
    }
  }
}

// Documents whose decoded values differ between parsers, decoded into span fields: the
// document's one array element (or its duplicate-key object) is put where a field expects it.
TEST(JsonTestSuiteTest, TransformCorpus) {
  struct TransformCase {
    std::string file;
    std::string_view field_key;  // the document's element becomes this field's value
    // The single span the list must hold afterwards. A type error leaves the field at its default,
    // so those rows expect an empty span.
    TraceMsg span;
    bool type_error;
  };
  constexpr std::string_view kFffd = "\xEF\xBF\xBD";
  // A raw invalid sequence is replaced byte by byte, so a single bad code point of three bytes
  // gives three replacement characters, while an escaped one gives one.
  const std::string fffd2 = std::string(kFffd) + std::string(kFffd);
  const std::string fffd3 = fffd2 + std::string(kFffd);
  // The int64 limits are taken and the next number beyond either is a type error. So are 1.0 and
  // 1e6, although their values are whole: an integer field takes digits only, with no fraction or
  // exponent. The text with a NUL is given its length of 3, since a plain literal would end at the
  // NUL.
  const TransformCase cases[] = {
      {"number_-9223372036854775808.json", "duration", {.Duration = INT64_MIN}, false},
      {"number_-9223372036854775809.json", "duration", {}, true},
      {"number_1.0.json", "duration", {}, true},
      {"number_1.000000000000000005.json", "duration", {}, true},
      {"number_1000000000000000.json", "duration", {.Duration = 1000000000000000}, false},
      {"number_10000000000000000999.json", "duration", {}, true},
      {"number_1e-999.json", "duration", {}, true},
      {"number_1e6.json", "duration", {}, true},
      {"number_9223372036854775807.json", "timestamp", {.Timestamp = INT64_MAX}, false},
      {"number_9223372036854775808.json", "timestamp", {}, true},
      {"string_1_escaped_invalid_codepoint.json", "name", {.Name = kFffd}, false},
      {"string_1_invalid_codepoint.json", "name", {.Name = fffd3}, false},
      {"string_2_escaped_invalid_codepoints.json", "name", {.Name = fffd2}, false},
      {"string_3_escaped_invalid_codepoints.json", "name", {.Name = fffd3}, false},
      {"string_with_escaped_NULL.json", "name", {.Name = std::string_view("A\0B", 3)}, false},
  };
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string doc = testing_support::ReadFile(CorpusDir("test_transform") / c.file);
    // Cuts out what stands between the outer brackets and puts it behind the field's key, so that
    // a document [1e6] for the duration becomes [{"duration":1e6}].
    const size_t open = doc.find('['), close = doc.rfind(']');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close);
    const std::string msg =
        "[{\"" + std::string(c.field_key) + "\":" + doc.substr(open + 1, close - open - 1) + "}]";
    SpanList list(3);
    const std::optional<DecodeError> error = DecodeSpans(msg, list);
    EXPECT_EQ(error.has_value(), c.type_error) << (error ? error->text : "");
    if (error) {
      EXPECT_EQ(error->kind, Kind::kType);
    }
    // Compared after a type error too: decoding goes on past it, so the list must hold one span
    // and not the three it started with.
    EXPECT_EQ(list.spans, std::vector<TraceMsg>{c.span});
  }

  // Duplicate keys: the document's key "a" renamed to a field's key; the later value wins.
  const std::pair<std::string, int64_t> duplicates[] = {
      {"object_same_key_different_values.json", 2},
      {"object_same_key_same_value.json", 1},
      {"object_same_key_unclear_values.json", 0},
  };
  for (const auto& [file, duration] : duplicates) {
    SCOPED_TRACE(file);
    std::string doc = testing_support::ReadFile(CorpusDir("test_transform") / file);
    // Renames every "a" key, so {"a":1,"a":2} becomes {"duration":1,"duration":2} and decodes to
    // 2. The loop ends because the new key does not contain the old one with its quotes.
    for (size_t at; (at = doc.find("\"a\"")) != std::string::npos;) {
      doc.replace(at, 3, "\"duration\"");
    }
    const std::string msg = "[" + doc + "]";
    SpanList list(3);
    EXPECT_FALSE(DecodeSpans(msg, list).has_value());
    EXPECT_EQ(list.spans, std::vector<TraceMsg>{{.Duration = duration}});
  }
}

}  // namespace
}  // namespace service
