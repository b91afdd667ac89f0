#pragma once
// Network addresses as text: "host:port", "[v6]:port" or ":port", split and joined the way Go's
// net.SplitHostPort and net.JoinHostPort do. Pure functions.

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

}  // namespace platform::base
