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

}  // namespace

ApiInfoPoints::ApiInfoPoints() : batch_(EmptyBatch()) {}

platform::base::MaybeError ApiInfoPoints::Make(std::string_view msg, const SpanList& list,
                                               size_t i) {
  const TraceMsg& span = list.spans[i];
  // Every point carries the whole message as its `other` tag: escaped once, shared by all.
  if (i == 0) other_.Assign(msg);
  if (!httpMethod.contains(span.Name)) {
    path_.assign(span.Name);
  } else if (const PathTagValues tagged = list.PathTags(i); !tagged.listed.empty()) {
    std::string_view method = span.Tags.HttpMethod;
    if (method.empty()) method = tagged.request_method;
    std::string_view tagged_path;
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
  const std::array<lp::Tag, 3> tags{{
      {"other", other_},
      {"path", std::string_view(path_)},
      {"sysName", span.LocalEndpoint.ServiceName},
  }};
  const std::array<lp::Field, 1> fields{{{"value", span.Duration}}};
  batch_.Clear();
  return batch_.AddPoint(kMeasurement, tags, fields);
}

}  // namespace service
