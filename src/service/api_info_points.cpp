/*
 * Turns one span of a trace message into one "api_info" point holding the span's duration, its
 * path and its service name. Depending on other_as_, the message text goes along as a tag, as a
 * field or not at all. Make works on one span index at a time and keeps the prepared text between
 * calls, so index 0 must come first for each message. The batch and the string buffers are members
 * reused by every call.
 */
#include "service/api_info_points.hpp"

#include <array>

#include "platform/log/log.hpp"

namespace service {

namespace lp = platform::lineproto;

const std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> httpMethod = {
    {"get", ""}, {"GET", ""},    {"post", ""}, {"options", ""},
    {"put", ""}, {"delete", ""}, {"head", ""},
};

namespace {

constexpr std::string_view kMeasurement = "api_info";

lp::PointBatch EmptyBatch() {
  lp::Result<lp::PointBatch> batch = lp::PointBatch::Make({});
  if (!batch) platform::log::Fatal(batch.error().text);
  return std::move(*batch);
}

// The message as the string field's raw value: each newline becomes a backslash and an n, so
// that no store that cuts lines at every newline splits the point; quotes and backslashes are
// the encoder's to escape.
std::string_view FieldText(std::string_view msg, std::string& scratch) {
  // The result views msg itself here and scratch otherwise, so it holds only while that one stays
  // unchanged.
  if (msg.find('\n') == std::string_view::npos) return msg;
  scratch.clear();
  for (char c : msg) {
    if (c == '\n') {
      scratch.append("\\n");
    } else {
      scratch.push_back(c);
    }
  }
  return scratch;
}

}  // namespace

ApiInfoPoints::ApiInfoPoints(conf::OtherAs other_as) : other_as_(other_as), batch_(EmptyBatch()) {}

platform::base::MaybeError ApiInfoPoints::Make(std::string_view msg, const SpanList& list, size_t i,
                                               std::optional<lp::Time> time) {
  const TraceMsg& span = list.spans[i];
  // The message text is prepared once, at its first point, for all of them.
  if (i == 0) {
    if (other_as_ == conf::OtherAs::kTag) other_.Assign(msg);
    if (other_as_ == conf::OtherAs::kField) other_field_ = FieldText(msg, newlines_);
  }
  // A span name that is not a bare method is the path as it stands: "/orders" stays "/orders". A
  // bare method such as "get" says too little, so the path is built from tags, for example "GET
  // /orders".
  if (!httpMethod.contains(span.Name)) {
    path_.assign(span.Name);
  } else if (const PathTagValues tagged = list.PathTags(i); !tagged.listed.empty()) {
    std::string_view method = span.Tags.HttpMethod;
    if (method.empty()) method = tagged.request_method;
    std::string_view tagged_path;
    // The first non-empty value wins: "", "/a", "/b" gives "/a". If all are empty, the path is the
    // method and a space.
    for (std::string_view value : tagged.listed) {
      if (!value.empty()) {
        tagged_path = value;
        break;
      }
    }
    path_.assign(method).append(" ").append(tagged_path);
  } else {
    path_.assign(span.Tags.HttpMethod).append(" ").append(span.Tags.HttpPath);
  }
  // Drops the previous call's point, so the batch never holds more than the current span's.
  batch_.Clear();
  if (other_as_ == conf::OtherAs::kTag) {
    const std::array<lp::Tag, 3> tags{{
        {"other", other_},
        {"path", std::string_view(path_)},
        {"sysName", span.LocalEndpoint.ServiceName},
    }};
    const std::array<lp::Field, 1> fields{{{"value", span.Duration}}};
    return batch_.AddPoint(kMeasurement, tags, fields, time);
  }
  const std::array<lp::Tag, 2> tags{{
      {"path", std::string_view(path_)},
      {"sysName", span.LocalEndpoint.ServiceName},
  }};
  if (other_as_ == conf::OtherAs::kField) {
    const std::array<lp::Field, 2> fields{{{"other", other_field_}, {"value", span.Duration}}};
    return batch_.AddPoint(kMeasurement, tags, fields, time);
  }
  const std::array<lp::Field, 1> fields{{{"value", span.Duration}}};
  return batch_.AddPoint(kMeasurement, tags, fields, time);
}

}  // namespace service
