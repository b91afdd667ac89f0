#pragma once
// The api_info latency point of one SERVER span: measurement "api_info", tags sysName and
// path, integer field value (the span's duration), and the whole message text as `other`:
//  - OtherAs::kTag: the tag `other` (escaped as tag values are: comma, blank and equals sign);
//  - OtherAs::kField: the string field `other`, in double quotes with every double quote and
//    backslash escaped, and every newline replaced by a backslash and an n before that escaping
//    (so the store holds those two bytes, sent as `\\n`): influxd 1.6 would keep a raw
//    newline inside the quotes, but a store that cuts its body at every newline
//    (VictoriaMetrics does) would split the point and lose both halves;
//  - OtherAs::kNone: nowhere.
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
#include "service/conf/settings.hpp"
#include "service/span_decoder.hpp"
#include "service/text_hash.hpp"
#include "service/trace_msg.hpp"

namespace service {

// Span names that are HTTP method words. Membership is exact and case-sensitive; the values
// are all empty, only membership is ever asked.
extern const std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> httpMethod;

class ApiInfoPoints {
 public:
  explicit ApiInfoPoints(conf::OtherAs other_as = conf::OtherAs::kTag);
  ApiInfoPoints(const ApiInfoPoints&) = delete;
  ApiInfoPoints& operator=(const ApiInfoPoints&) = delete;

  // Makes the point of span `i` of `list`, a message whose raw text is `msg`, with `time` (none:
  // the store stamps it), as the only point of batch(); on the encoder's refusal (series key
  // too long) the batch is empty and the error is returned. Span 0 of a message must be made first:
  // it escapes the message text, which the message's later points share. The path rule: a span
  // whose name is not in httpMethod has its name as its path. One whose name is in it has "<method>
  // <path>": without path tags, http.method and http.path; with path tags (captured by the
  // decoder), the first of them present and not empty (else nothing), and http.method, else
  // http.request.method.
  platform::base::MaybeError Make(std::string_view msg, const SpanList& list, size_t i,
                                  std::optional<platform::lineproto::Time> time = std::nullopt);

  const platform::lineproto::PointBatch& batch() const { return batch_; }
  // Drops the batch's point, so that the next message reuses the text's buffer.
  void Clear() { batch_.Clear(); }

 private:
  conf::OtherAs other_as_;
  platform::lineproto::PointBatch batch_;
  platform::lineproto::SharedTagValue other_;  // OtherAs::kTag
  std::string_view other_field_;               // OtherAs::kField: the message, or newlines_
  std::string newlines_;  // the message with each newline as a backslash and an n, if any
  std::string path_;
};

}  // namespace service
