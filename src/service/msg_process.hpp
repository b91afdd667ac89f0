#pragma once
// The road of one span message: decode it, turn the SERVER spans at its head into api_info
// latency points, and write them to the InfluxDB UDP listener.
//
// Thread safety: MsgProcess and msgInfluxProcess may run in several threads at once; they share
// nothing but httpMethod, which is read-only after static initialisation.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/lineproto/udp_client.hpp"
#include "service/trace_msg.hpp"

namespace service {

// Hashes text of any string type alike, so that a string_view can be looked up without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Span names that are HTTP method words. Membership is exact and case-sensitive; the values
// are all empty, only membership is ever asked.
extern const std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> httpMethod;

// Decodes `msg` (the Kafka record's value, byte for byte; an absent value is empty), prints a
// decode error and a line end to standard output, and hands the spans to msgInfluxProcess.
void MsgProcess(std::string_view msg);

// Writes one api_info point per SERVER span at the head of `traceMsg`: each point once, as a
// write of its own, right after it is made; n head SERVER spans give n lines. A failed write
// ends the process (status 1).
// A point that cannot be sent at all (its key or its line too long) is printed with a line end
// to standard output and skipped; the walk goes on with the next span.
// Makes the metrics client (conf::NewClient), writes the points through WritePoints and closes
// the client.
void msgInfluxProcess(std::string_view msg, const std::vector<TraceMsg>& traceMsg);

// The conversion and writes of msgInfluxProcess through a client the caller made and closes.
void WritePoints(std::string_view msg, const std::vector<TraceMsg>& traceMsg,
                 platform::lineproto::UdpClient& client);

}  // namespace service
