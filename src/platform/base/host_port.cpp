#include "platform/base/host_port.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>

#include "platform/base/quote.hpp"

namespace platform::base {

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Error{"address " + std::string(address) + ": " + std::string(why)};
  };
  // The last colon is the separator because an IPv6 host holds colons itself: "[::1]:80" splits
  // into "[::1]" and "80".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return fail("unexpected '[' or ']' in address");
    }
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets the split would be ambiguous: "::1" would otherwise read as host ":" and
    // port "1".
    return fail("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

Result<uint16_t> ParsePort(std::string_view text, Transport transport, PortUse use) {
  const bool any_allowed = use == PortUse::kListen;
  if (text.empty()) {
    if (any_allowed) return uint16_t{0};
    return Error{"missing port"};
  }
  const auto quoted = [&] { return Quote(text); };
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    const auto out_of_range = [&] {
      return Error{"port " + quoted() + " out of range " + (any_allowed ? "0" : "1") + " to 65535"};
    };
    uint32_t value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return out_of_range();
    }
    if (value == 0 && !any_allowed) return out_of_range();
    return static_cast<uint16_t>(value);
  }
  // A service name has a letter and nothing but letters, digits, '-', '_' and '.'; a sign or
  // a blank among digits is a malformed number, not a name to look up.
  bool has_letter = false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    has_letter = has_letter || letter;
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.') {
      return Error{"invalid port " + quoted()};
    }
  }
  if (!has_letter) return Error{"invalid port " + quoted()};
  const std::string name(text);
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  const char* proto = transport == Transport::kTcp ? "tcp" : "udp";
  if (::getservbyname_r(name.c_str(), proto, &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return Error{"unknown service name " + quoted()};
  }
  return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
}

MaybeError CheckHostName(std::string_view host) {
  const auto holds = [&](std::string_view what) {
    return Error{"host name " + Quote(host) + " holds " + std::string(what)};
  };
  // An IPv6 literal (the only host with a colon) may carry a zone: "fe80::1%eth0".
  const bool literal6 = host.find(':') != std::string_view::npos;
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      return Error{"host name " + Quote(host) +
                   " is not ASCII (write an international name in punycode)"};
    }
    if (byte < 0x20 || byte == 0x7f) return holds("a control character");
    if (c == ' ') return holds("a blank");
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
                         (literal6 && (c == ':' || c == '%'));
    if (!allowed) return holds("'" + std::string(1, c) + "'");
  }
  return kOk;
}

Result<Endpoint> ParseEndpoint(std::string_view address, Transport transport, PortUse use,
                               std::optional<uint16_t> default_port) {
  const auto fail = [&](const std::string& why) {
    return Error{"address " + std::string(address) + ": " + why};
  };
  if (default_port) {
    // A bare host, a bracketed IPv6 literal or a bare IPv6 literal has no port of its own.
    std::string_view host = address;
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    const size_t colons = static_cast<size_t>(std::count(host.begin(), host.end(), ':'));
    if (bracketed || colons == 0 || (colons > 1 && host.front() != '[')) {
      if (bracketed) host = host.substr(1, host.size() - 2);
      if (host.empty()) return fail("missing host");
      if (MaybeError bad = CheckHostName(host); !bad.ok()) return fail(bad->text);
      return Endpoint{std::string(host), *default_port};
    }
  }
  Result<HostPort> split = SplitHostPort(address);
  if (!split) return split.error();
  if (MaybeError bad = CheckHostName(split->host); !bad.ok()) return fail(bad->text);
  Result<uint16_t> port = ParsePort(split->port, transport, use);
  if (!port) return fail(port.error().text);
  return Endpoint{std::move(split->host), *port};
}

}  // namespace platform::base
