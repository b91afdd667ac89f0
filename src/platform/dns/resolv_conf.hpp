#pragma once
// The servers of a resolver configuration (resolv.conf(5)) and the options that say how long a
// lookup waits, read as the GNU C library reads them, so that a name is asked of the same
// servers and takes as long to fail here as it does for getaddrinfo(3). Pure.
//
// glibc's rules: "options" lines (the keyword at the start of a line, then blanks or tabs and
// blank-separated words) set, the last one winning,
//   timeout:n   seconds to wait for one server's answer, at most 30 (default 5; 0 waits 1);
//   attempts:n  rounds over the servers, at most 5 (default 2);
//   rotate      each query starts at the next server.
// The RES_OPTIONS environment variable is read after the file and overrides it. Lines that
// begin with '#' or ';' and words of other options are ignored. Of the "nameserver" lines
// whose address is a numeric IPv4 (inet_aton's forms) or IPv6 address, the first
// kMaxNameservers are used; an IPv6 zone ("%eth0") is dropped, since c-ares 1.18 takes none.
//
// One lookup asks every server in turn, `timeout` each, and does so `attempts` times, so a name
// whose servers are all silent fails after timeout x attempts x servers.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::dns {

// glibc's MAXNS, RES_MAXRETRANS, RES_MAXRETRY, RES_TIMEOUT and RES_DFLRETRY.
inline constexpr size_t kMaxNameservers = 3;
inline constexpr int kMaxTimeoutSeconds = 30;
inline constexpr int kMaxAttempts = 5;

struct WaitOptions {
  std::chrono::seconds timeout{5};  // per server and attempt: 1 to kMaxTimeoutSeconds
  int attempts = 2;                 // 1 to kMaxAttempts
  bool rotate = false;
};

struct ResolvConf {
  // At most kMaxNameservers, in file order, as "a.b.c.d" or "[v6]"; empty: none given (the
  // local host is asked).
  std::vector<std::string> nameservers;
  WaitOptions wait;
};

// The servers and wait options of resolv.conf text `file`, then the options of `res_options`
// (RES_OPTIONS's value: the words of one options line).
ResolvConf ParseResolvConf(std::string_view file, std::string_view res_options = {});

}  // namespace platform::dns
