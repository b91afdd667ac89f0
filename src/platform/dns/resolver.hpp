#pragma once
// Name resolution with the cache of a caching resolver, for code that must resolve a name anew
// for every unit of work without paying a lookup for each.
//
// What Resolve answers, for a host of an Endpoint:
//  - a numeric address (IPv4 in any inet_aton form, IPv6 with an optional scope) or the empty
//    host (the loopback address) is parsed once and never looked up;
//  - a name the hosts file holds (its lines in file order, names and aliases matched without
//    regard to case) gives that file's addresses, and DNS is not asked; the answer is reused
//    until the file changes (device, inode, size or modification time), which is checked at
//    most once per `hosts_check_interval`; "localhost" missing from the file is the loopback
//    address, never asked of DNS (RFC 6761);
//  - any other name is asked of DNS (A and AAAA, the servers and search domains of the resolver
//    configuration, or `servers`; a changed configuration file is read again before the next
//    question); the answer is reused for its TTL (the smallest TTL along its CNAME chain), and
//    a TTL of 0 is asked again on the next call. A name that does not resolve is an error every
//    time it is asked; failures are not cached.
// The servers and the wait follow the C library's resolver (see resolv_conf.hpp): the first
// three nameservers, each given the configuration's `timeout` in each of its `attempts`
// rounds, with `rotate`; so when no server answers, Resolve fails after timeout x attempts x
// servers, as getaddrinfo would.
// The cache holds every name asked, for the resolver's life: it is meant for a few names.
// Of several addresses the first IPv4 address is used, else the first IPv6 address: file order
// for the hosts file, RFC 6724 order (as the system's getaddrinfo sorts) for DNS.
//
// Errors read "lookup <host>: <reason>".
//
// Thread safety: a Resolver and its cache belong to one thread at a time (one per partition's
// task, say); separate Resolvers share nothing.

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/host_port.hpp"
#include "platform/base/result.hpp"
#include "platform/base/socket_address.hpp"

namespace platform::dns {

using base::Error;
using base::Result;

// One socket address, ready for connect(2).
using Address = base::SocketAddress;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct ResolverOptions {
  std::string hosts_file = "/etc/hosts";
  // Servers, search domains and options for DNS, in resolv.conf(5) form; RES_OPTIONS adds to
  // its options, as for the C library.
  std::string resolv_conf = "/etc/resolv.conf";
  // DNS servers as "ip" or "ip:port" (IPv6 as "[ip]:port"); empty: those of `resolv_conf`.
  std::vector<std::string> servers;
  // How long a hosts-file answer is used before the file is looked at again; 0: every call.
  std::chrono::milliseconds hosts_check_interval{1000};
  // The clock that TTLs and the check interval run on; empty: std::chrono::steady_clock.
  SteadyClock now;
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions options = {});
  ~Resolver();
  Resolver(Resolver&&) noexcept;
  Resolver& operator=(Resolver&&) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The address to connect to for `endpoint` (its port set).
  Result<Address> Resolve(const base::Endpoint& endpoint);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::dns
