/*
 * Picks the addresses for one name out of hosts-file text: each line is cut at '#', its first word
 * is parsed as an address and the remaining words are compared with the name. NextWord consumes
 * the line as it reads, so the address must be taken before the names.
 */
#include "platform/dns/hosts_file.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "platform/base/ascii.hpp"

namespace platform::dns {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next blank-separated word of `line`, consumed; empty at the end.
std::string_view NextWord(std::string_view& line) {
  size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  std::string_view word = line.substr(start, end - start);
  line.remove_prefix(end);
  return word;
}

bool ParseAddress(std::string_view text, Address& out) {
  char buf[INET6_ADDRSTRLEN + 1];
  // inet_pton needs a terminated string, so the text must leave one byte of the buffer free;
  // anything longer is no numeric address.
  if (text.empty() || text.size() >= sizeof buf) return false;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  out = Address{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, buf, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    out.length = sizeof(sockaddr_in);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, buf, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    out.length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

std::vector<Address> HostsFileAddresses(std::string_view text, std::string_view name) {
  std::vector<Address> found;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline this is the last line, and consuming all the rest ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find('#'));
    Address address;
    if (!ParseAddress(NextWord(line), address)) continue;
    for (std::string_view word = NextWord(line); !word.empty(); word = NextWord(line)) {
      if (base::EqualsIgnoreAsciiCase(word, name)) {
        found.push_back(address);
        // A line that lists the name twice still gives its address once.
        break;
      }
    }
  }
  return found;
}

}  // namespace platform::dns
