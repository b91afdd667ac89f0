#pragma once
// Decoding of one message value into a span list.
//
// The rules are those of a strict, lenient-in-strings JSON decoder:
//  - the whole text is checked for well-formedness before the result counts; on a syntax error
//    the list holds zero spans and no text (see each function for how many);
//  - a top-level array makes the list exactly as long as the array, element i filling span i
//    from a zero span; null empties the list; any other value is a type error;
//  - object keys match a field's JSON key exactly, else under Unicode simple case folding;
//    unknown keys are skipped with their values; a repeated key is decoded again (later wins);
//  - a wrongly typed value is recorded as a type error, the field keeps its value and decoding
//    goes on; the first type error is returned;
//  - invalid UTF-8 and unpaired surrogate escapes inside strings become U+FFFD, without error;
//  - integers are whole decimal numbers within the signed 64-bit range;
//  - nesting deeper than kMaxDepth is a syntax error.
//
// SpanDecoder is the decoder a partition's task keeps: configured once, it decodes message
// after message into one reused SpanList, and once it has seen messages of a shape it
// allocates nothing for more of them. It also learns the order in which the producers write
// keys, which makes decoding faster and never changes a result. One SpanDecoder per thread at a
// time; decoders share nothing. DecodeSpans is the same decoding without a decoder to keep.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "service/trace_msg.hpp"

namespace service {

inline constexpr int kMaxDepth = 10000;

struct DecodeError {
  enum class Kind { kSyntax, kType };
  Kind kind;
  std::string text;
};

inline constexpr size_t kMaxPathTags = 16;

struct SpanDecoderOptions {
  // Tag keys whose values a decoder captures beside the four fixed tags, in the order given
  // (MIRABELT_PATH_TAGS); with any, it captures "http.request.method" as well. SpanList's
  // PathTags(i) hands them out. A tag key fills every name it matches as other keys match
  // fields: the names equal to it, or when there are none, those equal to it under case
  // folding; later keys win. The fixed tags decode as they do without path tags. Empty: nothing
  // is captured and decoding costs what it did.
  std::vector<std::string> path_tags;
};

// Success when `names` can configure a decoder: at most kMaxPathTags names, none empty, all
// ASCII. The error says which rule a name breaks.
platform::base::MaybeError CheckPathTags(const std::vector<std::string>& names);

class SpanDecoder {
 public:
  // REQUIRES: CheckPathTags(options.path_tags) succeeds; a decoder aborts otherwise. A
  // moved-from decoder may only be assigned to or destroyed.
  explicit SpanDecoder(const SpanDecoderOptions& options = {});
  ~SpanDecoder();
  SpanDecoder(SpanDecoder&&) noexcept;
  SpanDecoder& operator=(SpanDecoder&&) noexcept;

  // Decodes `msg` into `list`, which first becomes what a fresh SpanList(3) is: three zero spans
  // and no text; the spans, errors and texts are those a fresh list gives, while the list's
  // storage is kept for reuse. A syntax error or a top-level value other than an array or null
  // leaves three zero spans. Returns the first error, or null; it stays valid until the next
  // call. Text fields view `msg` or `list.text`: `msg` must outlive the use of the spans.
  const DecodeError* Decode(std::string_view msg, SpanList& list);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes `msg` into `list` without path tags. A list of nothing but zero spans and no text (a
// fresh SpanList(n)) is decoded into as SpanDecoder::Decode does, keeping its n zero spans
// where that keeps three; any other list is left exactly as it was, text included, unless the
// top-level value is an array or null, which replaces it. Text fields view `msg` or
// `list.text`, so `msg` must outlive the use of `list.spans`. Pure and reentrant.
std::optional<DecodeError> DecodeSpans(std::string_view msg, SpanList& list);

}  // namespace service
