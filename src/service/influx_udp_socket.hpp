#pragma once
// The socket of one partition's task to the InfluxDB UDP listener, run-time state of the
// ingestion path: the listener's address, parsed once; the cache of its name's resolver
// (platform/dns: a numeric address is never looked up, a hosts-file name is reused until the
// file changes, a DNS answer for its TTL); and the metrics client with its write buffers. Each
// message opens a new socket, its name resolved anew through that cache (Open), and closes it.
//
// Thread safety: an InfluxUdpSocket and its client belong to one thread at a time; those of
// different tasks share nothing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/host_port.hpp"
#include "platform/base/result.hpp"
#include "platform/base/socket_address.hpp"
#include "platform/dns/resolver.hpp"
#include "platform/lineproto/udp_client.hpp"

namespace service {

// The address to send to for `address` ("host:port"; "[v6]:port" for IPv6 literals; an empty
// host is the local host), looked up through `resolver`. Errors read "dial udp address <address>:
// <why>" for an address of the wrong form, "dial udp <address>: lookup ..." for a name that does
// not resolve.
platform::base::Result<platform::base::SocketAddress> ResolveUdpAddress(
    std::string_view address, platform::dns::Resolver& resolver);

class InfluxUdpSocket {
 public:
  // `resolver` points the name's lookups elsewhere than the system's files (tests do).
  explicit InfluxUdpSocket(std::string address, platform::dns::ResolverOptions resolver = {});

  // Resolves the listener's address and opens the client's new socket, connected to it.
  // REQUIRES: the client is closed.
  platform::base::MaybeError Open();
  // The client Open connected; the caller closes it when its message is done.
  platform::lineproto::UdpClient& client() { return client_; }

 private:
  std::string address_;
  std::optional<platform::base::Endpoint> endpoint_;  // parsed at the first Open
  platform::dns::Resolver resolver_;
  platform::lineproto::UdpClient client_;
};

}  // namespace service
