#pragma once
// A MsgWorkspace is what one partition's task reuses from one message to the next: the span
// decoder and its span list, the point conversion's buffers, the socket to the InfluxDB UDP
// listener with its resolver cache and write buffers, and the partition's metric cells.
// ConsumeClaim makes one per claim and passes it to every MsgProcess call of the claim; after
// the first few messages nothing is allocated per message. Each message still gets a new UDP
// socket, resolved anew (through the cache) and closed at its end. Nothing in a workspace
// carries over into what a message sends.
//
// Thread safety: a MsgWorkspace belongs to one thread at a time.

#include <optional>

#include "platform/dns/resolver.hpp"
#include "service/api_info_points.hpp"
#include "service/conf/settings.hpp"
#include "service/influx_udp_socket.hpp"
#include "service/ingest_metrics.hpp"
#include "service/span_decoder.hpp"
#include "service/udp_pacer.hpp"

namespace service {

struct MsgWorkspaceOptions {
  platform::dns::ResolverOptions resolver;  // how the listener's name is looked up
  UdpPacer* pacer = nullptr;                // the instance's UDP pace; null: no limit
};

class MsgWorkspace {
 public:
  using Options = MsgWorkspaceOptions;

  // Reads the listener's address and the path tags from `settings`; counts into `cells`, which
  // must outlive it. REQUIRES: settings.path_tags passes CheckPathTags (conf::Load checks it).
  MsgWorkspace(const conf::Settings& settings, IngestCells& cells, Options options = {});
  MsgWorkspace(const MsgWorkspace&) = delete;
  MsgWorkspace& operator=(const MsgWorkspace&) = delete;

  // Decodes `msg` into spans(), counting a message that did not decode cleanly; the error.
  const DecodeError* Decode(std::string_view msg);
  SpanList& spans() { return spans_; }
  ApiInfoPoints& points() { return points_; }
  InfluxUdpSocket& udp() { return udp_; }
  IngestCells& cells() { return cells_; }
  // Returns when the next point may go out over UDP (at once without a pace).
  void Pace() {
    if (pace_) pace_->Take();
  }

 private:
  IngestCells& cells_;
  SpanDecoder decoder_;
  SpanList spans_;
  ApiInfoPoints points_;
  InfluxUdpSocket udp_;
  std::optional<UdpPacer::Share> pace_;
};

}  // namespace service
