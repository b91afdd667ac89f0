// Arbitrary resolver configurations (a NUL byte, when there is one, ends the file and starts the
// RES_OPTIONS value) against the reader of their servers and wait options.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dns/resolv_conf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view file = input.substr(0, nul);
  const std::string_view res_options =
      nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
  const platform::dns::ResolvConf conf = platform::dns::ParseResolvConf(file, res_options);

  // Within glibc's limits, whatever the text said.
  if (conf.nameservers.size() > platform::dns::kMaxNameservers) std::abort();
  if (conf.wait.timeout.count() < 1 || conf.wait.timeout.count() > 30) std::abort();
  if (conf.wait.attempts < 1 || conf.wait.attempts > platform::dns::kMaxAttempts) std::abort();
  // Every server is a numeric address c-ares can take as it is.
  for (const std::string& server : conf.nameservers) {
    unsigned char bytes[16];
    const bool v6 = server.size() > 2 && server.front() == '[' && server.back() == ']';
    const std::string address = v6 ? server.substr(1, server.size() - 2) : server;
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) std::abort();
  }
  return 0;
}
