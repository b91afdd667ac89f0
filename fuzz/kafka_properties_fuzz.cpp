// Feeds arbitrary file contents through the Kafka client properties parser and checks what it
// gives: names without blanks, values trimmed, line numbers rising.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/kafka/properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const platform::kafka::ParsedProperties parsed = platform::kafka::ParseProperties(input);
  int last_line = 0;
  for (const platform::kafka::PropertyLine& p : parsed.properties) {
    if (p.name.empty() || p.name.find_first_of(" \t\r\n=") != std::string::npos) std::abort();
    if (p.line <= last_line) std::abort();
    if (!p.value.empty() && (p.value.front() == ' ' || p.value.back() == ' ')) std::abort();
    last_line = p.line;
    (void)platform::kafka::IsSecretProperty(p.name);
  }
  if (parsed.error && parsed.error->line <= last_line) std::abort();
  return 0;
}
