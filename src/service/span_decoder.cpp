#include "service/span_decoder.hpp"

namespace service {

// Placeholder until the decoder lands: every text is refused as malformed.
std::optional<DecodeError> DecodeSpans(std::string_view msg, SpanList& list) {
  return DecodeError{DecodeError::Kind::kSyntax, "unexpected end of JSON input"};
}

}  // namespace service
