#pragma once
// The road of one span message: decode it, turn the SERVER spans at its head into api_info
// latency points, and write them to the InfluxDB UDP listener.
//
// Thread safety: MsgProcess and msgInfluxProcess may run in several threads at once, each with
// a workspace of its own (msg_workspace.hpp); they share nothing else but httpMethod, read-only
// after static initialisation, and the IngestMetrics whose cells they write (each partition's
// cells by its own task alone).

#include <string_view>
#include <vector>

#include "platform/lineproto/udp_client.hpp"
#include "service/api_info_points.hpp"
#include "service/msg_workspace.hpp"
#include "service/span_decoder.hpp"
#include "service/trace_msg.hpp"

namespace service {

// Decodes `msg` (the Kafka record's value, byte for byte; an absent value is empty), prints a
// decode error and a line end to standard output, and hands the spans to msgInfluxProcess.
void MsgProcess(std::string_view msg, MsgWorkspace& workspace);

// Writes one api_info point per SERVER span at the head of `traceMsg`: each point once, as a
// write of its own, right after it is made; n head SERVER spans give n lines. A failed write
// ends the process (status 1). Each write waits for the workspace's pace, if it has one.
// A point that cannot be sent at all (its key or its line too long) is printed with a line end
// to standard output and skipped; the walk goes on with the next span.
// The path rule is ApiInfoPoints::Make's.
// Makes the metrics client (conf::NewClient), writes the points through WritePoints and closes
// the client.
void msgInfluxProcess(std::string_view msg, const std::vector<TraceMsg>& traceMsg,
                      MsgWorkspace& workspace);
// The same for a decoded list, whose path tags it uses.
void msgInfluxProcess(std::string_view msg, const SpanList& list, MsgWorkspace& workspace);

// The conversion and writes of msgInfluxProcess through a client the caller opened and closes.
void WritePoints(std::string_view msg, const SpanList& list, MsgWorkspace& workspace,
                 platform::lineproto::UdpClient& client);

}  // namespace service
