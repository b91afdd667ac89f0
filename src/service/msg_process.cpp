/*
 * Turns the leading SERVER spans of a message into points and sends them one at a time over UDP,
 * counting the results per partition. MsgProcess decodes into the workspace's span list,
 * msgInfluxProcess opens and closes the client around the message, and WritePoints builds and
 * sends the points. They share the workspace's buffers, so a workspace serves one message at a
 * time. Collect runs apart from them and adds up the partitions' cells for a scrape.
 */
#include "service/msg_process.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include "platform/log/log.hpp"
#include "service/span_decoder.hpp"

namespace service {

namespace lp = platform::lineproto;

// Of the upper-case words only GET is a member: a span named "POST" is not found here, so its name
// becomes its path as it stands.
const std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> httpMethod = {
    {"get", ""}, {"GET", ""},    {"post", ""}, {"options", ""},
    {"put", ""}, {"delete", ""}, {"head", ""},
};

namespace {

constexpr std::string_view kMeasurement = "api_info";
constexpr std::string_view kServerKind = "SERVER";

lp::PointBatch EmptyBatch() {
  lp::Result<lp::PointBatch> batch = lp::PointBatch::Make({});
  if (!batch) platform::log::Fatal(batch.error().text);
  return std::move(*batch);
}

}  // namespace

void IngestMetrics::Collect(platform::metrics::Exposition& out) const {
  // The sum starts from zero on each call, so nothing is counted twice: partitions with 3 and 4
  // decode errors give 7. Tasks may go on adding meanwhile, so the totals need not belong to one
  // instant.
  IngestCells sum;
  partitions_.ForEach([&](int32_t, const IngestCells& cells) {
    sum.decode_errors.Add(cells.decode_errors.Value());
    sum.points_sent.Add(cells.points_sent.Value());
    sum.refused_key.Add(cells.refused_key.Value());
    sum.refused_line.Add(cells.refused_line.Value());
    sum.udp_datagrams_sent.Add(cells.udp_datagrams_sent.Value());
    sum.udp_bytes_sent.Add(cells.udp_bytes_sent.Value());
  });
  out.Family("mirabelt_kafka_decode_errors_total", "counter",
             "Kafka messages whose value did not decode cleanly as a span list.");
  out.Sample("mirabelt_kafka_decode_errors_total", {}, sum.decode_errors.Value());
  out.Family("mirabelt_points_sent_total", "counter", "api_info points written to InfluxDB.");
  out.Sample("mirabelt_points_sent_total", {}, sum.points_sent.Value());
  out.Family("mirabelt_points_refused_total", "counter",
             "api_info points skipped because they cannot be sent at all.");
  out.Sample("mirabelt_points_refused_total", {{"reason", "key_too_long"}},
             sum.refused_key.Value());
  out.Sample("mirabelt_points_refused_total", {{"reason", "line_too_long"}},
             sum.refused_line.Value());
  out.Family("mirabelt_udp_datagrams_sent_total", "counter",
             "UDP datagrams handed to the kernel for InfluxDB.");
  out.Sample("mirabelt_udp_datagrams_sent_total", {}, sum.udp_datagrams_sent.Value());
  out.Family("mirabelt_udp_bytes_sent_total", "counter",
             "Payload bytes of the UDP datagrams handed to the kernel for InfluxDB.");
  out.Sample("mirabelt_udp_bytes_sent_total", {}, sum.udp_bytes_sent.Value());
}

MsgWorkspace::MsgWorkspace(const conf::Settings& settings, IngestCells& cells, Options options)
    : cells_(cells),
      decoder_(SpanDecoderOptions{.path_tags = settings.path_tags}),
      batch_(EmptyBatch()),
      influx_(settings, std::move(options.resolver)) {}

void MsgProcess(std::string_view msg, MsgWorkspace& workspace) {
  // A decode error does not end the message: whatever spans the decoder left in the list still go
  // on to be written.
  if (const DecodeError* error = workspace.decoder_.Decode(msg, workspace.spans_)) {
    workspace.cells_.decode_errors.Add();
    platform::log::PrintLine(error->text);
  }
  msgInfluxProcess(msg, workspace.spans_, workspace);
}

void msgInfluxProcess(std::string_view msg, const std::vector<TraceMsg>& traceMsg,
                      MsgWorkspace& workspace) {
  // Spans made by hand carry no path tags. The list's own storage is kept for the next call.
  SpanList& list = workspace.spans_;
  list.Reset(0);
  // traceMsg must not be this same vector, since assign may not read from the elements it
  // replaces.
  list.spans.assign(traceMsg.begin(), traceMsg.end());
  msgInfluxProcess(msg, list, workspace);
}

void msgInfluxProcess(std::string_view msg, const SpanList& list, MsgWorkspace& workspace) {
  lp::UdpClient& client = conf::NewClient(workspace.influx_);
  WritePoints(msg, list, workspace, client);
  (void)client.Close();
}

void WritePoints(std::string_view msg, const SpanList& list, MsgWorkspace& workspace,
                 lp::UdpClient& client) {
  const std::vector<TraceMsg>& traceMsg = list.spans;
  lp::PointBatch& batch = workspace.batch_;
  std::string& path = workspace.path_;
  IngestCells& cells = workspace.cells_;
  // Every point carries the whole message as its `other` tag: escaped once, shared by all.
  for (size_t i = 0; i < traceMsg.size(); ++i) {
    const TraceMsg& span = traceMsg[i];
    // The first span of another kind ends the walk: SERVER, SERVER, CLIENT, SERVER gives two
    // points, and the last span is not looked at.
    if (span.Kind != kServerKind) break;
    // Placed after the kind check, so a message without a leading SERVER span is not escaped at
    // all, and before the refusals below, so that later spans still find this message's text when
    // the first point is skipped.
    if (i == 0) workspace.other_.Assign(msg);
    if (!httpMethod.contains(span.Name)) {
      path.assign(span.Name);
    } else if (const PathTagValues tagged = list.PathTags(i); !tagged.listed.empty()) {
      std::string_view method = span.Tags.HttpMethod;
      if (method.empty()) method = tagged.request_method;
      std::string_view tagged_path;
      // Empty values are passed over: listed values "", "/a", "/b" with method GET give "GET /a".
      // When all are empty, the path is "GET" and the blank.
      for (std::string_view value : tagged.listed) {
        if (!value.empty()) {
          tagged_path = value;
          break;
        }
      }
      path.assign(method).append(" ").append(tagged_path);
    } else {
      path.assign(span.Tags.HttpMethod).append(" ").append(span.Tags.HttpPath);
    }
    const std::array<lp::Tag, 3> tags{{
        {"other", workspace.other_},
        {"path", std::string_view(path)},
        {"sysName", span.LocalEndpoint.ServiceName},
    }};
    const std::array<lp::Field, 1> fields{{{"value", span.Duration}}};
    // Each point is written once, as a write of its own, before the next span is looked at.
    batch.Clear();
    // A refused point would fail this and every later write of the message: it is reported
    // and skipped, and the walk goes on.
    if (auto refused = batch.AddPoint(kMeasurement, tags, fields)) {
      cells.refused_key.Add();
      platform::log::PrintLine(refused->text);
      continue;
    }
    // The check needs the finished point, so the point is added first and taken out again when its
    // line is too long.
    if (auto too_long = client.CheckFits(batch.points().back())) {
      batch.RemoveLast();
      cells.refused_line.Add();
      platform::log::PrintLine(too_long->text);
      continue;
    }
    // The client's counts run on from write to write, so a point's share is a difference: 5
    // datagrams before and 6 after add 1.
    const lp::UdpClient::Sent before = client.sent();
    if (auto error = client.Write(batch)) platform::log::Fatal(error->text);
    cells.points_sent.Add();
    cells.udp_datagrams_sent.Add(client.sent().datagrams - before.datagrams);
    cells.udp_bytes_sent.Add(client.sent().bytes - before.bytes);
  }
  // Let go of the message text, so that the next message reuses its buffer.
  batch.Clear();
}

}  // namespace service
