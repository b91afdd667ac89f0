// Arbitrary command lines (arguments separated by NUL bytes) against the service's options.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/quote.hpp"
#include "platform/flag/flag.hpp"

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
  }
  return 0;
}
