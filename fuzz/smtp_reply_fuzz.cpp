// Feeds arbitrary server output, split into lines as the connection splits it, through the SMTP
// reply parser and the EHLO extension parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/mail/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::mail::ReplyParser parser;
  while (!input.empty()) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto reply = parser.Push(line);
    if (reply.ok() && *reply) {
      const auto extensions = platform::mail::ParseExtensions(**reply);
      (void)extensions;
      (void)(*reply)->Describe();
    }
  }
  return 0;
}
