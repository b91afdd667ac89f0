#pragma once
// The road of one span message: decode it, turn the SERVER spans at its head into api_info
// latency points, and write them to the InfluxDB UDP listener.
//
// A MsgWorkspace is what one partition's task reuses from one message to the next: the span
// list, the point batch and its pieces, the escaped message text, the metrics client's resolver
// cache and write buffers, and the partition's metric cells. ConsumeClaim makes one per claim
// and passes it to every MsgProcess call of the claim; after the first few messages nothing is
// allocated per message. Each message still gets a new UDP socket, resolved anew (through the
// cache) and closed at its end. Nothing in a workspace carries over into what a message sends.
//
// Thread safety: a MsgWorkspace belongs to one thread at a time. MsgProcess and
// msgInfluxProcess may run in several threads at once, each with a workspace of its own; they
// share nothing else but httpMethod, read-only after static initialisation, and the
// IngestMetrics whose cells they write (each partition's cells by its own task alone).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/dns/resolver.hpp"
#include "platform/lineproto/point.hpp"
#include "platform/lineproto/udp_client.hpp"
#include "platform/metrics/metrics.hpp"
#include "service/conf/influxdb_conf.hpp"
#include "service/conf/settings.hpp"
#include "service/span_decoder.hpp"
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

// The ingestion counters of one partition, written by its task alone.
struct IngestCells {
  platform::metrics::Counter decode_errors;       // messages whose value did not decode cleanly
  platform::metrics::Counter points_sent;         // points whose write went out
  platform::metrics::Counter refused_key;         // points refused: series key too long
  platform::metrics::Counter refused_line;        // points refused: line too long for a datagram
  platform::metrics::Counter udp_datagrams_sent;  // datagrams the socket took
  platform::metrics::Counter udp_bytes_sent;      // their payload bytes
};

// The cells of every partition this process has consumed, kept across group sessions, and
// their sum as Prometheus families:
//   mirabelt_kafka_decode_errors_total, mirabelt_points_sent_total,
//   mirabelt_points_refused_total{reason="key_too_long"|"line_too_long"},
//   mirabelt_udp_datagrams_sent_total, mirabelt_udp_bytes_sent_total.
// Thread safety: ForPartition and Collect from any thread (they take a lock, once per claim
// and once per scrape); the cells are written lock-free by their partition's task.
class IngestMetrics {
 public:
  IngestCells& ForPartition(int32_t partition) { return partitions_.For(partition); }
  // Writes the families into `out`; a collector for a platform::metrics::Registry.
  void Collect(platform::metrics::Exposition& out) const;

 private:
  platform::metrics::KeyedCells<int32_t, IngestCells> partitions_;
};

class MsgWorkspace {
 public:
  struct Options {
    platform::dns::ResolverOptions resolver;  // how the listener's name is looked up
  };

  // Reads the listener's address and the path tags from `settings`; counts into `cells`, which
  // must outlive it. REQUIRES: settings.path_tags passes CheckPathTags (conf::Load checks it).
  MsgWorkspace(const conf::Settings& settings, IngestCells& cells, Options options = {});
  MsgWorkspace(const MsgWorkspace&) = delete;
  MsgWorkspace& operator=(const MsgWorkspace&) = delete;

 private:
  friend void MsgProcess(std::string_view msg, MsgWorkspace& workspace);
  friend void msgInfluxProcess(std::string_view msg, const std::vector<TraceMsg>& traceMsg,
                               MsgWorkspace& workspace);
  friend void msgInfluxProcess(std::string_view msg, const SpanList& list, MsgWorkspace& workspace);
  friend void WritePoints(std::string_view msg, const SpanList& list, MsgWorkspace& workspace,
                          platform::lineproto::UdpClient& client);

  IngestCells& cells_;
  SpanDecoder decoder_;
  SpanList spans_;
  platform::lineproto::PointBatch batch_;
  platform::lineproto::SharedTagValue other_;
  std::string path_;
  conf::InfluxLink influx_;
};

// Decodes `msg` (the Kafka record's value, byte for byte; an absent value is empty), prints a
// decode error and a line end to standard output, and hands the spans to msgInfluxProcess.
void MsgProcess(std::string_view msg, MsgWorkspace& workspace);

// Writes one api_info point per SERVER span at the head of `traceMsg`: each point once, as a
// write of its own, right after it is made; n head SERVER spans give n lines. A failed write
// ends the process (status 1).
// A point that cannot be sent at all (its key or its line too long) is printed with a line end
// to standard output and skipped; the walk goes on with the next span.
// The path rule: a span whose name is not in httpMethod has its name as its path. One whose name
// is in it has "<method> <path>": without path tags, http.method and http.path; with path tags
// (settings.path_tags, captured by the decoder), the first of them present and not empty (else
// nothing), and http.method, else http.request.method.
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
