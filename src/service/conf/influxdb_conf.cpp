/*
 * Turns the configured address into a connected UDP client, once per call. The first call parses
 * and keeps the endpoint; each call then resolves it and reconnects the link's single client, so
 * references from earlier calls name that same object.
 */
#include "service/conf/influxdb_conf.hpp"

#include <utility>

#include "platform/log/log.hpp"

namespace conf {
namespace {

// 0 selects the sender's default payload size.
constexpr size_t kPayloadSize = 0;

}  // namespace

InfluxLink::InfluxLink(const Settings& settings, platform::dns::ResolverOptions resolver)
    : address_(settings.influx_server),
      resolver_(std::move(resolver)),
      client_(platform::lineproto::UdpClient::ForSocket(kPayloadSize)) {}

platform::lineproto::UdpClient& NewClient(InfluxLink& link) {
  namespace base = platform::base;
  if (!link.endpoint_) {
    base::Result<base::Endpoint> endpoint =
        base::ParseEndpoint(link.address_, base::Transport::kUdp, base::PortUse::kConnect);
    // Fatal does not return, so the dereference below is reached only with a parsed endpoint.
    if (!endpoint) platform::log::Fatal("dial udp " + endpoint.error().text);
    link.endpoint_ = std::move(*endpoint);
  }
  base::Result<platform::dns::Address> remote = link.resolver_.Resolve(*link.endpoint_);
  if (!remote) platform::log::Fatal("dial udp " + link.address_ + ": " + remote.error().text);
  if (auto error = link.client_.Connect(*remote, link.address_)) {
    platform::log::Fatal(error->text);
  }
  return link.client_;
}

}  // namespace conf
