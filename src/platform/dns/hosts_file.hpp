#pragma once
// The hosts file, hosts(5): one address a line, then the canonical name and any aliases,
// separated by blanks or tabs; '#' starts a comment. Pure functions.

#include <string_view>
#include <vector>

#include "platform/dns/resolver.hpp"

namespace platform::dns {

// The addresses of every line of `text` that names `name` (canonical name or alias, compared
// without regard to ASCII case), in file order, with port 0. Lines whose address is not a
// numeric IPv4 or IPv6 address are skipped, as the C library skips them.
std::vector<Address> HostsFileAddresses(std::string_view text, std::string_view name);

}  // namespace platform::dns
