#include "service/conf/settings.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/base/host_port.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/split_list.hpp"
#include "platform/lineproto/duration.hpp"
#include "service/span_decoder.hpp"

namespace conf {
namespace {

using platform::base::MaybeError;
using platform::base::PortUse;
using platform::base::Transport;

constexpr std::string_view kAddressForm = "host:port";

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

bool IsAddress(std::string_view address, Transport transport, PortUse use) {
  return platform::base::ParseEndpoint(address, transport, use).ok();
}

// Each entry host:port. A list with no entry passes: the consumer then reports at start that it
// has no broker, and the service runs on without it, as with brokers that do not answer.
MaybeError ReadBrokers(std::string_view name, const std::string& value, Settings& s) {
  std::vector<std::string> brokers = platform::base::SplitList(value);
  bool good = true;
  for (const std::string& broker : brokers) {
    good = good && IsAddress(broker, Transport::kTcp, PortUse::kConnect);
  }
  if (!good) return RefusedSetting(name, "a comma-separated list of host:port", value);
  s.brokers = std::move(brokers);
  return std::nullopt;
}

MaybeError ReadInfluxServer(std::string_view name, const std::string& value, Settings& s) {
  if (!IsAddress(value, Transport::kUdp, PortUse::kConnect)) {
    return RefusedSetting(name, kAddressForm, value);
  }
  s.influx_server = value;
  return std::nullopt;
}

MaybeError ReadRedisServer(std::string_view name, const std::string& value, Settings& s) {
  if (MaybeError error = CheckRedisAddress(name, value)) return error;
  s.redis_server = value;
  return std::nullopt;
}

MaybeError ReadBufferKb(std::string_view name, const std::string& value, Settings& s) {
  const std::optional<int> kbytes = WholeNumberIn(value, kMinBufferKb, kMaxBufferKb);
  if (!kbytes) {
    return RefusedSetting(name,
                          "a whole number of KiB from " + std::to_string(kMinBufferKb) + " to " +
                              std::to_string(kMaxBufferKb),
                          value);
  }
  s.kafka_partition_buffer_kbytes = *kbytes;
  return std::nullopt;
}

// Unset or empty: no admin listener. Otherwise a listen address: ":9191" is every interface,
// and port 0 any free port.
MaybeError ReadAdminAddress(std::string_view name, const std::string& value, Settings& s) {
  if (!value.empty() && !IsAddress(value, Transport::kTcp, PortUse::kListen)) {
    return RefusedSetting(name, kAddressForm, value);
  }
  s.admin_address = value;
  return std::nullopt;
}

// A duration as Go's time.ParseDuration reads it ("30s", "1m30s", "1.5s", "500ms"), not
// negative.
MaybeError ReadStopTimeout(std::string_view name, const std::string& value, Settings& s) {
  const std::optional<int64_t> nanos = platform::lineproto::ParseDuration(value);
  if (!nanos || *nanos < 0) {
    return RefusedSetting(name, "a duration such as 30s, 1m30s or 500ms", value);
  }
  s.stop_timeout = std::chrono::nanoseconds(*nanos);
  return std::nullopt;
}

// A comma list of tag names (blanks around each and empty entries dropped), as many and of the
// form that the span decoder takes.
MaybeError ReadPathTags(std::string_view name, const std::string& value, Settings& s) {
  std::vector<std::string> tags = platform::base::SplitList(value);
  if (service::CheckPathTags(tags)) {
    return RefusedSetting(name,
                          "a comma-separated list of at most " +
                              std::to_string(service::kMaxPathTags) + " ASCII tag names",
                          value);
  }
  s.path_tags = std::move(tags);
  return std::nullopt;
}

MaybeError ReadReportWorkers(std::string_view name, const std::string& value, Settings& s) {
  const std::optional<int> workers = WholeNumberIn(value, kMinReportWorkers, kMaxReportWorkers);
  if (!workers) {
    return RefusedSetting(name,
                          "a whole number from " + std::to_string(kMinReportWorkers) + " to " +
                              std::to_string(kMaxReportWorkers),
                          value);
  }
  s.report_workers = *workers;
  return std::nullopt;
}

MaybeError ReadMailHtml(std::string_view name, const std::string& value, Settings& s) {
  if (value != "on" && value != "off") return RefusedSetting(name, "on or off", value);
  s.mail_html = value == "on" ? Settings::MailHtml::kOn : Settings::MailHtml::kOff;
  return std::nullopt;
}

MaybeError ReadMailHtmlCharts(std::string_view name, const std::string& value, Settings& s) {
  const std::optional<int> charts = WholeNumberIn(value, 0, kMaxHtmlCharts);
  if (!charts) {
    return RefusedSetting(name, "a whole number from 0 to " + std::to_string(kMaxHtmlCharts),
                          value);
  }
  s.mail_html_charts = *charts;
  return std::nullopt;
}

// Settings whose values have a form to check: read in this order, and the first bad one is
// the error.
struct CheckedSetting {
  std::string_view name;
  MaybeError (*read)(std::string_view name, const std::string& value, Settings& s);
};
constexpr CheckedSetting kCheckedSettings[] = {
    {"MIRABELT_BROKERS", ReadBrokers},
    {"MIRABELT_KAFKA_BUFFER_KB", ReadBufferKb},
    {"MIRABELT_INFLUX_SERVER", ReadInfluxServer},
    {"MIRABELT_REDIS_SERVER", ReadRedisServer},
    {"MIRABELT_ADMIN_ADDR", ReadAdminAddress},
    {"MIRABELT_STOP_TIMEOUT", ReadStopTimeout},
    {"MIRABELT_REPORT_WORKERS", ReadReportWorkers},
    {"MIRABELT_PATH_TAGS", ReadPathTags},
    {"MIRABELT_MAIL_HTML", ReadMailHtml},
    {"MIRABELT_MAIL_HTML_CHARTS", ReadMailHtmlCharts},
};

}  // namespace

platform::base::Error RefusedSetting(std::string_view name, std::string_view form,
                                     std::string_view value, std::string_view why) {
  std::string text(name);
  text.append(": want ").append(form).append(", got ").append(platform::base::Quote(value));
  text.append(why);
  return platform::base::Error{std::move(text)};
}

MaybeError CheckRedisAddress(std::string_view name, std::string_view address) {
  if (!IsAddress(address, Transport::kTcp, PortUse::kConnect)) {
    return RefusedSetting(name, kAddressForm, address);
  }
  return std::nullopt;
}

platform::base::Result<Settings> Load(const EnvLookup& lookup) {
  const EnvLookup& env = lookup ? lookup : EnvLookup(ProcessEnv);
  Settings s;
  for (const CheckedSetting& setting : kCheckedSettings) {
    if (auto v = env(setting.name)) {
      if (MaybeError error = setting.read(setting.name, *v, s)) return error.value();
    }
  }
  if (auto v = env("MIRABELT_KAFKA_GROUP")) s.kafka_group = *v;
  if (auto v = env("MIRABELT_KAFKA_TOPIC")) s.kafka_topic = *v;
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
  return s;
}

}  // namespace conf
