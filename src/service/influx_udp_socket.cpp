/*
 * Turns a configured address into a connected UDP client in three steps: parse, resolve, connect.
 * ResolveUdpAddress and Open share the first two through the same helpers, so their errors read
 * alike; Open also keeps the parsed endpoint for its next call.
 */
#include "service/influx_udp_socket.hpp"

#include <utility>

namespace service {
namespace {

namespace base = platform::base;

// 0 selects the sender's default payload size.
constexpr size_t kPayloadSize = 0;

base::Result<base::Endpoint> ParseUdpEndpoint(std::string_view address) {
  base::Result<base::Endpoint> endpoint =
      base::ParseEndpoint(address, base::Transport::kUdp, base::PortUse::kConnect);
  // The address is not added here, while Resolve below puts it in front of the resolver's text.
  if (!endpoint) return base::Error{"dial udp " + endpoint.error().text};
  return endpoint;
}

base::Result<base::SocketAddress> Resolve(std::string_view address, const base::Endpoint& endpoint,
                                          platform::dns::Resolver& resolver) {
  base::Result<base::SocketAddress> remote = resolver.Resolve(endpoint);
  if (!remote) return base::Error{"dial udp " + std::string(address) + ": " + remote.error().text};
  return remote;
}

}  // namespace

base::Result<base::SocketAddress> ResolveUdpAddress(std::string_view address,
                                                    platform::dns::Resolver& resolver) {
  base::Result<base::Endpoint> endpoint = ParseUdpEndpoint(address);
  if (!endpoint) return endpoint.error();
  return Resolve(address, *endpoint, resolver);
}

InfluxUdpSocket::InfluxUdpSocket(std::string address, platform::dns::ResolverOptions resolver)
    : address_(std::move(address)),
      resolver_(std::move(resolver)),
      client_(platform::lineproto::UdpClient::ForSocket(kPayloadSize)) {}

base::MaybeError InfluxUdpSocket::Open() {
  // Only a successful parse is kept. After a failure endpoint_ stays empty, so the next Open
  // parses again and returns the error again.
  if (!endpoint_) {
    base::Result<base::Endpoint> endpoint = ParseUdpEndpoint(address_);
    if (!endpoint) return endpoint.error();
    endpoint_ = std::move(*endpoint);
  }
  base::Result<base::SocketAddress> remote = Resolve(address_, *endpoint_, resolver_);
  // A failed lookup returns before the client is touched, and the parsed endpoint remains for the
  // next attempt.
  if (!remote) return remote.error();
  return client_.Connect(*remote, address_);
}

}  // namespace service
