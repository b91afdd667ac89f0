#pragma once
// Decoding of one message value into a span list.
//
// The rules are those of a strict, lenient-in-strings JSON decoder:
//  - the whole text is checked for well-formedness before anything is stored; on a syntax
//    error `list` is left exactly as it was;
//  - a top-level array resizes the list to the array's length, element i filling span i from a
//    zero span; null empties the list; any other value is a type error and leaves it as it was;
//  - object keys match a field's JSON key exactly, else under Unicode simple case folding;
//    unknown keys are skipped with their values; a repeated key is decoded again (later wins);
//  - a wrongly typed value is recorded as a type error, the field keeps its value and decoding
//    goes on; the first type error is returned;
//  - invalid UTF-8 and unpaired surrogate escapes inside strings become U+FFFD, without error;
//  - integers are whole decimal numbers within the signed 64-bit range;
//  - nesting deeper than kMaxDepth is a syntax error.
//
// Pure and reentrant: no shared state.

#include <optional>
#include <string>
#include <string_view>

#include "service/trace_msg.hpp"

namespace service {

inline constexpr int kMaxDepth = 10000;

struct DecodeError {
  enum class Kind { kSyntax, kType };
  Kind kind;
  std::string text;
};

// Decodes `msg` into `list`. Text fields of the decoded spans view `msg` or `list.text`, so
// `msg` must outlive the use of `list.spans`.
std::optional<DecodeError> DecodeSpans(std::string_view msg, SpanList& list);

}  // namespace service
