/*
 * Runs one in-memory hosts file through HostsFileAddresses for a table of names, turns the
 * addresses back into text and compares the lists in order. The awkward lines share that one text,
 * so a case also shows that neighbouring lines add nothing to its answer.
 */
#include "platform/dns/hosts_file.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace platform::dns {
namespace {

std::string Text(const Address& a) {
  // The "?" stays for a family other than IPv4 and IPv6, so such an address shows up in the
  // failure message instead of as an empty string.
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, text,
                sizeof text);
  } else if (a.family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

TEST(HostsFileAddresses, Table) {
  const std::string file =
      "# a comment line\n"
      "127.0.0.1\tlocalhost\n"
      "::1     localhost ip6-localhost ip6-loopback\n"
      "10.0.0.7 Order-Svc order-svc.example   # trailing comment names-no-one\n"
      "10.0.0.8 order-svc\r\n"
      "not-an-address order-svc\n"
      "10.0.0.9\n"
      "   10.0.0.10   indented\n"
      "#10.0.0.11 commented-out\n"
      "10.0.0.12 last-line-without-newline";
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
  };
  // order-svc stands on three address lines but yields two addresses, since not-an-address does
  // not parse.
  const Case cases[] = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"ip6-loopback", {"::1"}},
      {"order-svc", {"10.0.0.7", "10.0.0.8"}},  // any case, file order, CR dropped
      {"ORDER-SVC.example", {"10.0.0.7"}},
      {"indented", {"10.0.0.10"}},
      {"names-no-one", {}},
      {"commented-out", {}},
      {"last-line-without-newline", {"10.0.0.12"}},
      {"not-an-address", {}},
      {"missing", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Address& a : HostsFileAddresses(file, c.name)) got.push_back(Text(a));
    EXPECT_EQ(got, c.addresses) << c.name;
  }
}

}  // namespace
}  // namespace platform::dns
