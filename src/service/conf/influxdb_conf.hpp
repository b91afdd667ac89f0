#pragma once
// The metrics client of one span message: a UDP socket connected to the InfluxDB UDP listener
// named by the deployment setting influx_server, with the default payload size.
//
// An InfluxLink is what the metrics clients of one partition's task reuse: the listener's
// address, parsed once; the cache of its name's resolver (platform/dns: a numeric address is
// never looked up, a hosts-file name is reused until the file changes, a DNS answer for its
// TTL); and the client's write buffers. NewClient resolves the name anew for every message
// through that cache and opens a new socket; Close on the client closes it.
//
// Thread safety: an InfluxLink and the client NewClient gives belong to one thread at a time;
// links of different tasks share nothing.

#include <optional>
#include <string>

#include "platform/base/host_port.hpp"
#include "platform/dns/resolver.hpp"
#include "platform/lineproto/udp_client.hpp"
#include "service/conf/settings.hpp"

namespace conf {

class InfluxLink {
 public:
  // `resolver` points the name's lookups elsewhere than the system's files (tests do).
  explicit InfluxLink(const Settings& settings, platform::dns::ResolverOptions resolver = {});

 private:
  friend platform::lineproto::UdpClient& NewClient(InfluxLink& link);
  std::string address_;
  std::optional<platform::base::Endpoint> endpoint_;  // parsed at the first NewClient
  platform::dns::Resolver resolver_;
  platform::lineproto::UdpClient client_;
};

// Makes the metrics client of one message: resolves the listener's address and opens a new UDP
// socket connected to it. On failure (the address has no valid port, the name cannot be
// resolved, no socket can be made) the error is logged fatally and the process ends with exit
// status 1. The client is the link's; the caller closes it when the message is done.
platform::lineproto::UdpClient& NewClient(InfluxLink& link);

}  // namespace conf
