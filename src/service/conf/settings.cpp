#include "service/conf/settings.hpp"

#include <charconv>
#include <cstdlib>

#include "platform/base/split_list.hpp"

namespace conf {
namespace {

Settings& Current() {
  static Settings settings;
  return settings;
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A whole decimal number within [low, high], digits only; empty when `text` is anything else.
std::optional<int> WholeNumberIn(std::string_view text, int low, int high) {
  int value = 0;
  const char* const end = text.data() + text.size();
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

platform::base::Result<Settings> Load(const EnvLookup& lookup) {
  const EnvLookup& env = lookup ? lookup : EnvLookup(ProcessEnv);
  Settings s;
  if (auto v = env("MIRABELT_BROKERS")) s.brokers = platform::base::SplitList(*v);
  if (auto v = env("MIRABELT_KAFKA_GROUP")) s.kafka_group = *v;
  if (auto v = env("MIRABELT_KAFKA_TOPIC")) s.kafka_topic = *v;
  if (auto v = env("MIRABELT_INFLUX_SERVER")) s.influx_server = *v;
  if (auto v = env("MIRABELT_REDIS_SERVER")) s.redis_server = *v;
  if (auto v = env("MIRABELT_MAIL_SERVER")) s.mail_server = *v;
  if (auto v = env("MIRABELT_MAIL_FROM")) s.mail_from = *v;
  // An unset user logs in as the sender's own mailbox; a user set but empty means no login.
  if (auto v = env("MIRABELT_MAIL_USER")) {
    s.mail_user = *v;
  } else {
    s.mail_user = s.mail_from;
  }
  if (auto v = env("MIRABELT_MAIL_PASSWORD")) s.mail_password = *v;
  if (auto v = env("MIRABELT_DURATION_MAIL_TO")) s.duration_mail_to = platform::base::SplitList(*v);
  if (auto v = env("MIRABELT_COUNTER_MAIL_TO")) s.counter_mail_to = platform::base::SplitList(*v);
  if (auto v = env("MIRABELT_MAIL_CA_FILE")) s.mail_ca_file = *v;
  if (auto v = env("MIRABELT_KAFKA_BUFFER_KB")) {
    const std::optional<int> kbytes = WholeNumberIn(*v, kMinBufferKb, kMaxBufferKb);
    if (!kbytes) {
      return platform::base::Error{"MIRABELT_KAFKA_BUFFER_KB: want a whole number of KiB from " +
                                   std::to_string(kMinBufferKb) + " to " +
                                   std::to_string(kMaxBufferKb) + ", got \"" + *v + "\""};
    }
    s.kafka_partition_buffer_kbytes = *kbytes;
  }
  return s;
}

void Install(Settings settings) { Current() = std::move(settings); }

const Settings& Deployment() { return Current(); }

}  // namespace conf
