// Arbitrary command lines (arguments separated by NUL bytes) against the service's options, and
// each argument as the value of every deployment setting whose form is checked at start.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/quote.hpp"
#include "platform/flag/flag.hpp"
#include "service/conf/settings.hpp"

namespace {

constexpr const char* kCheckedSettings[] = {
    "MIRABELT_BROKERS",        "MIRABELT_KAFKA_BUFFER_KB", "MIRABELT_INFLUX_SERVER",
    "MIRABELT_REDIS_SERVER",   "MIRABELT_ADMIN_ADDR",      "MIRABELT_STOP_TIMEOUT",
    "MIRABELT_REPORT_WORKERS", "MIRABELT_KAFKA_GROUP",     "MIRABELT_KAFKA_TOPIC",
    "MIRABELT_MAIL_SERVER",    "MIRABELT_MAIL_FROM",       "MIRABELT_DURATION_MAIL_TO"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(std::move(current));

  std::string port, redis_server, redis_password;
  bool quartz = false;
  platform::flag::FlagSet options("mirabelt");
  options.StringVar(&redis_server, "redisServer", "localhost:6379", "");
  options.StringVar(&redis_password, "redisPassword", "", "");
  options.StringVar(&port, "port", "9091", "端口");
  options.BoolVar(&quartz, "quartz", false, "quartz");
  platform::flag::FlagSet::Parsed parsed = options.Parse(args);

  // What a parse may end with: everything parsed, or help/error with the listing last.
  const std::string usage = options.Usage();
  switch (parsed.outcome) {
    case platform::flag::FlagSet::Outcome::kOk:
      if (!parsed.output.empty() || parsed.rest.size() > args.size()) std::abort();
      break;
    case platform::flag::FlagSet::Outcome::kHelp:
      if (parsed.output != usage) std::abort();
      break;
    case platform::flag::FlagSet::Outcome::kError:
      if (parsed.output.size() <= usage.size() ||
          parsed.output.compare(parsed.output.size() - usage.size(), usage.size(), usage) != 0) {
        std::abort();
      }
      break;
  }
  for (const std::string& arg : args) {
    std::string quoted = platform::base::Quote(arg);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
    if (quoted.find('\n') != std::string::npos) std::abort();
  }

  // A refused setting is one line that starts with the variable's name and goes on with the
  // value, or with the item of a recipient list at fault, then at most a reason.
  for (const char* name : kCheckedSettings) {
    for (const std::string& value : args) {
      platform::base::Result<conf::Settings> settings =
          conf::Load([&](std::string_view asked) -> std::optional<std::string> {
            if (asked == name) return value;
            return std::nullopt;
          });
      if (settings) continue;
      const std::string& line = settings.error().text;
      if (line.rfind(std::string(name) + ": want ", 0) != 0) std::abort();
      const size_t got = line.find(", got \"");
      if (got == std::string::npos) std::abort();
      const std::string_view rest = std::string_view(line).substr(got);
      const bool whole = rest.starts_with(", got " + platform::base::Quote(value));
      if (!whole && !std::string_view(name).ends_with("_MAIL_TO")) std::abort();
      if (line.find('\n') != std::string::npos) std::abort();
    }
  }
  return 0;
}
