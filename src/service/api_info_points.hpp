#pragma once
// The api_info latency point of one SERVER span: measurement "api_info", tags sysName, path
// and other (the whole message text), integer field value (the span's duration).
//
// ApiInfoPoints is the conversion state a partition's task reuses from message to message: the
// point batch and its pieces, the escaped message text (escaped once per message, shared by
// its points) and the path's buffer. Nothing in it carries over into a later message's points.
//
// Thread safety: an ApiInfoPoints belongs to one thread at a time. httpMethod is filled during
// static initialisation and only read afterwards.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/result.hpp"
#include "platform/lineproto/point.hpp"
#include "service/span_decoder.hpp"
#include "service/text_hash.hpp"
#include "service/trace_msg.hpp"

namespace service {

// Span names that are HTTP method words. Membership is exact and case-sensitive; the values
// are all empty, only membership is ever asked.
extern const std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> httpMethod;

class ApiInfoPoints {
 public:
  ApiInfoPoints();
  ApiInfoPoints(const ApiInfoPoints&) = delete;
  ApiInfoPoints& operator=(const ApiInfoPoints&) = delete;

  // Makes the point of span `i` of `list`, a message whose raw text is `msg`, as the only point
  // of batch(); on the encoder's refusal (series key too long) the batch is empty and the error
  // is returned. Span 0 of a message must be made first: it escapes the message text, which
  // the message's later points share.
  // The path rule: a span whose name is not in httpMethod has its name as its path. One whose
  // name is in it has "<method> <path>": without path tags, http.method and http.path; with
  // path tags (captured by the decoder), the first of them present and not empty (else
  // nothing), and http.method, else http.request.method.
  platform::base::MaybeError Make(std::string_view msg, const SpanList& list, size_t i);

  const platform::lineproto::PointBatch& batch() const { return batch_; }
  // Drops the batch's point, so that the next message reuses the text's buffer.
  void Clear() { batch_.Clear(); }

 private:
  platform::lineproto::PointBatch batch_;
  platform::lineproto::SharedTagValue other_;
  std::string path_;
};

}  // namespace service
