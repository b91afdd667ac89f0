#pragma once
// Network addresses as text: "host:port", "[v6]:port" or ":port", split and joined the way Go's
// net.SplitHostPort and net.JoinHostPort do, and the one rule for ports that every layer uses.
//
// The port rule: a port is written in decimal digits, no sign, from 1 to 65535, or as a service
// name of the system's services database (/etc/services) for the transport in use. A listener
// also takes 0 or nothing at all, both meaning any free port. Anything else is refused.
//
// The host rule: ASCII letters, digits, '.', '-' and '_' (and, in an IPv6 literal, ':' and a
// '%' zone), or nothing at all (the local host). No blank, no control character: a name that
// cannot be resolved is refused here with the reason, not later with a lookup failure. An
// international name is written in punycode ("xn--bcher-kva.example").
//
// Pure functions, apart from ParsePort's lookup of a service name (thread-safe).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace platform::base {

struct HostPort {
  std::string host;  // without brackets; empty for ":port"
  std::string port;  // as written; may be empty or a service name
};

// Splits at the last colon. Errors read "address <address>: missing port in address",
// "... too many colons in address", "... missing ']' in address" or
// "... unexpected '[' or ']' in address", as Go words them.
Result<HostPort> SplitHostPort(std::string_view address);

// "host:port", with brackets around a host that holds a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

enum class Transport { kTcp, kUdp };
// Whose port it is: a listener's may be 0 or empty (any free port), a peer's may not.
enum class PortUse { kConnect, kListen };

// The port `text` names under the port rule. Errors read "missing port",
// "port \"<text>\" out of range 1 to 65535" (0 to 65535 for a listener), "invalid port
// \"<text>\"" (not a number nor a name) or "unknown service name \"<text>\"" (a name the
// services database does not hold for `transport`).
Result<uint16_t> ParsePort(std::string_view text, Transport transport, PortUse use);

// Success when `host` follows the host rule; the error names the first fault, as
// "host name \"a b\" holds a blank" or "host name \"b\u00fccher\" is not ASCII (...)".
MaybeError CheckHostName(std::string_view host);

struct Endpoint {
  std::string host;  // without brackets; empty for ":port"
  uint16_t port = 0;
};

// Splits `address` and reads its host and port under the host and port rules. When `default_port`
// is given, an address without one ("mail.example", "[::1]" or a bare IPv6 literal) takes it.
// Errors start with "address <address>: ".
Result<Endpoint> ParseEndpoint(std::string_view address, Transport transport, PortUse use,
                               std::optional<uint16_t> default_port = std::nullopt);

}  // namespace platform::base
