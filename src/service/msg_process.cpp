#include "service/msg_process.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include "platform/lineproto/point.hpp"
#include "platform/lineproto/udp_client.hpp"
#include "platform/log/log.hpp"
#include "service/conf/influxdb_conf.hpp"
#include "service/span_decoder.hpp"

namespace service {

const std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> httpMethod = {
    {"get", ""}, {"GET", ""},    {"post", ""}, {"options", ""},
    {"put", ""}, {"delete", ""}, {"head", ""},
};

void MsgProcess(std::string_view msg) {
  SpanList list(3);
  if (auto error = DecodeSpans(msg, list)) platform::log::PrintLine(error->text);
  msgInfluxProcess(msg, list.spans);
}

namespace {

constexpr std::string_view kMeasurement = "api_info";
constexpr std::string_view kServerKind = "SERVER";

}  // namespace

void msgInfluxProcess(std::string_view msg, const std::vector<TraceMsg>& traceMsg) {
  platform::lineproto::UdpClient client = conf::NewClient();
  WritePoints(msg, traceMsg, client);
  (void)client.Close();
}

void WritePoints(std::string_view msg, const std::vector<TraceMsg>& traceMsg,
                 platform::lineproto::UdpClient& client) {
  namespace lp = platform::lineproto;
  lp::Result<lp::PointBatch> batch = lp::PointBatch::Make({});
  if (!batch) platform::log::Fatal(batch.error().text);

  // Every point carries the whole message as its `other` tag: escaped once, shared by all.
  std::optional<lp::SharedTagValue> other;
  std::string path;
  for (const TraceMsg& span : traceMsg) {
    if (span.Kind != kServerKind) break;
    if (!other) other.emplace(msg);
    if (httpMethod.contains(span.Name)) {
      path.assign(span.Tags.HttpMethod).append(" ").append(span.Tags.HttpPath);
    } else {
      path.assign(span.Name);
    }
    const std::array<lp::Tag, 3> tags{{
        {"other", *other},
        {"path", std::string_view(path)},
        {"sysName", span.LocalEndpoint.ServiceName},
    }};
    const std::array<lp::Field, 1> fields{{{"value", span.Duration}}};
    lp::Result<lp::Point> point = lp::MakePoint(kMeasurement, tags, fields);
    // A refused point would fail this and every later write of the message: it is reported
    // and skipped, and the walk goes on.
    if (!point) {
      platform::log::PrintLine(point.error().text);
      continue;
    }
    if (auto too_long = client.CheckFits(*point)) {
      platform::log::PrintLine(too_long->text);
      continue;
    }
    // Each point is written once, as a write of its own, before the next span is looked at.
    batch->Clear();
    batch->AddPoint(std::move(*point));
    if (auto error = client.Write(*batch)) platform::log::Fatal(error->text);
  }
}

}  // namespace service
