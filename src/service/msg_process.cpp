#include "service/msg_process.hpp"

#include <cstddef>

#include "platform/log/log.hpp"
#include "service/conf/influxdb_conf.hpp"

namespace service {

namespace lp = platform::lineproto;

namespace {

constexpr std::string_view kServerKind = "SERVER";

}  // namespace

void MsgProcess(std::string_view msg, MsgWorkspace& workspace) {
  if (const DecodeError* error = workspace.Decode(msg)) platform::log::PrintLine(error->text);
  msgInfluxProcess(msg, workspace.spans(), workspace);
}

void msgInfluxProcess(std::string_view msg, const std::vector<TraceMsg>& traceMsg,
                      MsgWorkspace& workspace) {
  // Spans made by hand carry no path tags. The list's own storage is kept for the next call.
  SpanList& list = workspace.spans();
  list.Reset(0);
  list.spans.assign(traceMsg.begin(), traceMsg.end());
  msgInfluxProcess(msg, list, workspace);
}

void msgInfluxProcess(std::string_view msg, const SpanList& list, MsgWorkspace& workspace) {
  lp::UdpClient& client = conf::NewClient(workspace.udp());
  WritePoints(msg, list, workspace, client);
  (void)client.Close();
}

void WritePoints(std::string_view msg, const SpanList& list, MsgWorkspace& workspace,
                 lp::UdpClient& client) {
  const std::vector<TraceMsg>& traceMsg = list.spans;
  ApiInfoPoints& points = workspace.points();
  IngestCells& cells = workspace.cells();
  for (size_t i = 0; i < traceMsg.size(); ++i) {
    if (traceMsg[i].Kind != kServerKind) break;
    // Each point is written once, as a write of its own, before the next span is looked at.
    // A refused point would fail this and every later write of the message: it is reported
    // and skipped, and the walk goes on.
    if (auto refused = points.Make(msg, list, i); !refused.ok()) {
      cells.refused_key.Add();
      platform::log::PrintLine(refused->text);
      continue;
    }
    if (auto too_long = client.CheckFits(points.batch().points().back()); !too_long.ok()) {
      points.Clear();
      cells.refused_line.Add();
      platform::log::PrintLine(too_long->text);
      continue;
    }
    workspace.Pace();
    const lp::UdpClient::Sent before = client.sent();
    if (auto error = client.Write(points.batch()); !error.ok()) platform::log::Fatal(error->text);
    cells.points_sent.Add();
    cells.udp_datagrams_sent.Add(client.sent().datagrams - before.datagrams);
    cells.udp_bytes_sent.Add(client.sent().bytes - before.bytes);
  }
  // Let go of the message text, so that the next message reuses its buffer.
  points.Clear();
}

}  // namespace service
