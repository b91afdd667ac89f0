#include "platform/dns/resolv_conf.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

namespace platform::dns {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// atoi(3) as glibc applies it to an option's value: blanks, a sign, digits, and 0 for none; it
// saturates instead of overflowing.
int64_t LeadingNumber(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (IsBlank(text[at]) || text[at] == '\n' || text[at] == '\r' ||
                              text[at] == '\v' || text[at] == '\f')) {
    ++at;
  }
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = std::min<int64_t>(value * 10 + (text[at] - '0'), INT32_MAX);
  }
  return negative ? -value : value;
}

// One options line's words, after the keyword.
void ApplyOptions(std::string_view words, WaitOptions& options) {
  while (!words.empty()) {
    while (!words.empty() && IsBlank(words.front())) words.remove_prefix(1);
    size_t end = 0;
    while (end < words.size() && !IsBlank(words[end])) ++end;
    const std::string_view word = words.substr(0, end);
    words.remove_prefix(end);
    if (word.starts_with("timeout:")) {
      // glibc keeps what it is given up to the most; a query then waits at least a second.
      const int64_t seconds = LeadingNumber(word.substr(8));
      options.timeout = std::chrono::seconds(std::clamp<int64_t>(seconds, 1, kMaxTimeoutSeconds));
    } else if (word.starts_with("attempts:")) {
      // glibc makes no attempt for 0; one is the least a lookup can make.
      const int64_t attempts = LeadingNumber(word.substr(9));
      options.attempts = static_cast<int>(std::clamp<int64_t>(attempts, 1, kMaxAttempts));
    } else if (word == "rotate") {
      options.rotate = true;
    }
  }
}

// The words after `keyword` when `line` starts with it and a blank, as glibc's MATCH.
bool Keyword(std::string_view line, std::string_view keyword, std::string_view& rest) {
  if (!line.starts_with(keyword) || line.size() <= keyword.size() ||
      !IsBlank(line[keyword.size()])) {
    return false;
  }
  rest = line.substr(keyword.size());
  return true;
}

// A nameserver's address in c-ares's server-list form, or empty when glibc would skip it.
std::string ServerAddress(std::string_view words) {
  while (!words.empty() && IsBlank(words.front())) words.remove_prefix(1);
  size_t end = 0;
  while (end < words.size() && !IsBlank(words[end]) && words[end] != '\r') ++end;
  const std::string word(words.substr(0, end));
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_aton(word.c_str(), &v4) != 0 && ::inet_ntop(AF_INET, &v4, text, sizeof text)) {
    return text;
  }
  const std::string address = word.substr(0, word.find('%'));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1 &&
      ::inet_ntop(AF_INET6, &v6, text, sizeof text)) {
    return "[" + std::string(text) + "]";
  }
  return {};
}

}  // namespace

ResolvConf ParseResolvConf(std::string_view file, std::string_view res_options) {
  ResolvConf conf;
  while (!file.empty()) {
    const size_t newline = file.find('\n');
    const std::string_view line = file.substr(0, newline);
    file = newline == std::string_view::npos ? std::string_view{} : file.substr(newline + 1);
    std::string_view rest;
    if (Keyword(line, "options", rest)) {
      ApplyOptions(rest, conf.wait);
    } else if (Keyword(line, "nameserver", rest) && conf.nameservers.size() < kMaxNameservers) {
      if (std::string address = ServerAddress(rest); !address.empty()) {
        conf.nameservers.push_back(std::move(address));
      }
    }
  }
  ApplyOptions(res_options, conf.wait);
  return conf;
}

}  // namespace platform::dns
