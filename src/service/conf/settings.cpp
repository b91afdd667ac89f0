#include "service/conf/settings.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/base/errno_text.hpp"
#include "platform/base/host_port.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/split_list.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/lineproto/duration.hpp"
#include "platform/lineproto/http_writer.hpp"
#include "platform/log/log.hpp"
#include "platform/mail/mime.hpp"
#include "platform/mail/smtp.hpp"
#include "platform/net/tls_context.hpp"
#include "service/consumer_options.hpp"
#include "service/span_decoder.hpp"

extern char** environ;  // NOLINT: POSIX declares it nowhere else

namespace conf {
namespace {

using platform::base::Error;
using platform::base::MaybeError;
using platform::base::PortUse;
using platform::base::Result;
using platform::base::Transport;

constexpr std::string_view kAddressForm = "host:port";
constexpr std::string_view kSettingPrefix = "MIRABELT_";
constexpr std::string_view kRequired = " (required with -quartz)";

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

// ParseEndpoint's reason for refusing `address`, without its "address <address>: ", which the
// refusal line shows already.
std::string EndpointFault(const Error& error, std::string_view address) {
  std::string_view why = error.text;
  const std::string prefix = "address " + std::string(address) + ": ";
  if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
  return std::string(why);
}

// Why `address` is refused; empty when it is taken.
std::string AddressFault(std::string_view address, Transport transport, PortUse use) {
  Result<platform::base::Endpoint> endpoint =
      platform::base::ParseEndpoint(address, transport, use);
  if (endpoint) return {};
  return EndpointFault(endpoint.error(), address);
}

std::string InParentheses(std::string_view why) { return " (" + std::string(why) + ")"; }

MaybeError CheckAddress(std::string_view name, std::string_view address, Transport transport,
                        PortUse use) {
  const std::string why = AddressFault(address, transport, use);
  if (why.empty()) return std::nullopt;
  return RefusedSetting(name, kAddressForm, address, InParentheses(why));
}

// Each item host:port, written exactly: no empty item, no blank around one. A list with no item
// passes: the consumer then reports at start that it has no broker, and the service runs on
// without it, as with brokers that do not answer.
MaybeError ReadBrokers(std::string_view name, const std::string& value, Settings& s) {
  constexpr std::string_view kForm = "a comma-separated list of host:port";
  Result<std::vector<std::string>> brokers = platform::base::SplitExactList(value);
  if (!brokers) return RefusedSetting(name, kForm, value, InParentheses(brokers.error().text));
  for (size_t i = 0; i < brokers->size(); ++i) {
    const std::string& broker = (*brokers)[i];
    const std::string why = AddressFault(broker, Transport::kTcp, PortUse::kConnect);
    if (!why.empty()) {
      return RefusedSetting(name, kForm, value,
                            InParentheses("item " + std::to_string(i + 1) + " " +
                                          platform::base::Quote(broker) + ": " + why));
    }
  }
  s.brokers = std::move(*brokers);
  return std::nullopt;
}

// Any text but the empty one: Kafka takes any group name, and an empty one never joins.
MaybeError ReadKafkaGroup(std::string_view name, const std::string& value, Settings& s) {
  if (value.empty()) return RefusedSetting(name, "a consumer group name (not empty)", value);
  s.kafka_group = value;
  return std::nullopt;
}

// Kafka's rule for topic names; a topic it would refuse is never assigned, and the consumer
// would idle, never ready.
MaybeError ReadKafkaTopic(std::string_view name, const std::string& value, Settings& s) {
  constexpr std::string_view kForm =
      "a Kafka topic name (1 to 249 of the characters A-Z a-z 0-9 . _ -, not . or ..)";
  if (value.empty() || value == "." || value == "..") return RefusedSetting(name, kForm, value);
  if (value.size() > kMaxTopicLength) {
    return RefusedSetting(name, kForm, value,
                          InParentheses(std::to_string(value.size()) + " characters"));
  }
  for (const char c : value) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) {
      return RefusedSetting(name, kForm, value,
                            InParentheses("holds " + platform::base::Quote(std::string(1, c))));
    }
  }
  s.kafka_topic = value;
  return std::nullopt;
}

MaybeError ReadInfluxServer(std::string_view name, const std::string& value, Settings& s) {
  if (MaybeError error = CheckAddress(name, value, Transport::kUdp, PortUse::kConnect);
      !error.ok()) {
    return error;
  }
  s.influx_server = value;
  return std::nullopt;
}

MaybeError ReadRedisServer(std::string_view name, const std::string& value, Settings& s) {
  if (MaybeError error = CheckRedisAddress(name, value); !error.ok()) return error;
  s.redis_server = value;
  return std::nullopt;
}

// A value taken as it is: a name, a file that its user loads, or a secret, which is never shown
// and whose form is not checked.
template <std::string Settings::*field>
MaybeError ReadAsIs(std::string_view, const std::string& value, Settings& s) {
  s.*field = value;
  return std::nullopt;
}

MaybeError ReadMailTls(std::string_view name, const std::string& value, Settings& s) {
  if (value == "starttls") {
    s.mail_tls = MailTls::kStartTls;
  } else if (value == "implicit") {
    s.mail_tls = MailTls::kImplicit;
  } else {
    return RefusedSetting(name, "starttls or implicit", value);
  }
  return std::nullopt;
}

MaybeError ReadRedisTls(std::string_view name, const std::string& value, Settings& s) {
  if (value != "off" && value != "on") return RefusedSetting(name, "off or on", value);
  s.redis_tls = value == "on";
  return std::nullopt;
}

// A file this process can open for reading; what it holds is checked where it is loaded.
MaybeError ReadableFile(std::string_view name, const std::string& value, std::string& out) {
  const platform::base::UniqueFd fd(::open(value.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return RefusedSetting(name, "a readable file", value,
                          " (" + platform::base::ErrnoText(errno) + ")");
  }
  out = value;
  return std::nullopt;
}

MaybeError ReadRedisCaFile(std::string_view name, const std::string& value, Settings& s) {
  return ReadableFile(name, value, s.redis_ca_file);
}

MaybeError ReadRedisCertFile(std::string_view name, const std::string& value, Settings& s) {
  return ReadableFile(name, value, s.redis_cert_file);
}

MaybeError ReadRedisKeyFile(std::string_view name, const std::string& value, Settings& s) {
  return ReadableFile(name, value, s.redis_key_file);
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
  if (!value.empty()) {
    if (MaybeError error = CheckAddress(name, value, Transport::kTcp, PortUse::kListen);
        !error.ok()) {
      return error;
    }
  }
  s.admin_address = value;
  return std::nullopt;
}

// A duration as Go's time.ParseDuration reads it ("30s", "1m30s", "1.5s", "500ms"), from 0 to
// kMaxStopTimeout.
MaybeError ReadStopTimeout(std::string_view name, const std::string& value, Settings& s) {
  constexpr std::string_view kForm = "a duration such as 30s, 1m30s or 500ms";
  const std::optional<int64_t> nanos = platform::lineproto::ParseDuration(value);
  if (!nanos || *nanos < 0) return RefusedSetting(name, kForm, value);
  if (std::chrono::nanoseconds(*nanos) > kMaxStopTimeout) {
    return RefusedSetting(name, kForm, value, " (longer than 10m, the most a stop may wait)");
  }
  s.stop_timeout = std::chrono::nanoseconds(*nanos);
  return std::nullopt;
}

// A duration as for MIRABELT_STOP_TIMEOUT, above 0: a run with no time at all could never end.
MaybeError ReadReportTimeout(std::string_view name, const std::string& value, Settings& s) {
  const std::optional<int64_t> nanos = platform::lineproto::ParseDuration(value);
  if (!nanos || *nanos <= 0) {
    return RefusedSetting(name, "a duration above 0 such as 5m, 90s or 1m30s", value);
  }
  s.report_timeout = std::chrono::nanoseconds(*nanos);
  return std::nullopt;
}

// A comma list of tag names (blanks around each and empty entries dropped), as many and of the
// form that the span decoder takes.
MaybeError ReadPathTags(std::string_view name, const std::string& value, Settings& s) {
  std::vector<std::string> tags = platform::base::SplitList(value);
  if (!service::CheckPathTags(tags).ok()) {
    return RefusedSetting(name,
                          "a comma-separated list of at most " +
                              std::to_string(service::kMaxPathTags) + " ASCII tag names",
                          value);
  }
  s.path_tags = std::move(tags);
  return std::nullopt;
}

MaybeError ReadMailServer(std::string_view, const std::string& value, Settings& s) {
  if (!value.empty()) {
    Result<platform::base::Endpoint> endpoint = MailServerEndpoint(value);
    if (!endpoint) return endpoint.error();
  }
  s.mail_server = value;
  return std::nullopt;
}

MaybeError ReadMailFrom(std::string_view name, const std::string& value, Settings& s) {
  if (!value.empty() && !platform::mail::IsAddrSpec(value)) {
    return RefusedSetting(name, kMailAddressForm, value);
  }
  s.mail_from = value;
  return std::nullopt;
}

// Recipients as mail headers write them: blanks around an address are dropped.
MaybeError ReadRecipients(std::string_view name, const std::string& value,
                          std::vector<std::string>& list) {
  std::vector<std::string> addresses = platform::base::SplitList(value);
  for (const std::string& address : addresses) {
    if (!platform::mail::IsAddrSpec(address)) {
      return RefusedSetting(name, kMailListForm, address, " in the list");
    }
  }
  list = std::move(addresses);
  return std::nullopt;
}

MaybeError ReadDurationMailTo(std::string_view name, const std::string& value, Settings& s) {
  return ReadRecipients(name, value, s.duration_mail_to);
}

MaybeError ReadCounterMailTo(std::string_view name, const std::string& value, Settings& s) {
  return ReadRecipients(name, value, s.counter_mail_to);
}

// Loaded as the mailer will load it, so that a file it cannot use is refused with the rest.
MaybeError ReadMailCaFile(std::string_view name, const std::string& value, Settings& s) {
  if (!value.empty()) {
    auto tls = platform::net::TlsClientContext::WithSystemRoots();
    if (!tls) return tls.error();
    if (MaybeError error = tls->AddRootsFrom(value); !error.ok()) {
      return RefusedSetting(name, "a readable PEM file holding at least one certificate", value,
                            InParentheses(error->text));
    }
  }
  s.mail_ca_file = value;
  return std::nullopt;
}

// Read by the systemd unit, which passes it as -port; known, so that it draws no warning.
MaybeError ReadByTheUnit(std::string_view, const std::string&, Settings&) { return std::nullopt; }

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

// The path of a Kafka client properties file; the file is read and checked here, so that a
// bad line ends the start before anything runs.
MaybeError ReadKafkaConfig(std::string_view name, const std::string& value, Settings& s) {
  if (value.empty()) return std::nullopt;  // as unset: no file
  auto properties = service::ReadClientProperties(value);
  if (!properties) return platform::base::Error{std::string(name) + ": " + properties.error().text};
  s.kafka_properties = std::move(properties).value();
  return std::nullopt;
}

MaybeError ReadOtherAs(std::string_view name, const std::string& value, Settings& s) {
  if (value == "tag") {
    s.other_as = OtherAs::kTag;
  } else if (value == "field") {
    s.other_as = OtherAs::kField;
  } else if (value == "none") {
    s.other_as = OtherAs::kNone;
  } else {
    return RefusedSetting(name, "tag, field or none", value);
  }
  return std::nullopt;
}

MaybeError ReadUdpMaxRate(std::string_view name, const std::string& value, Settings& s) {
  const std::optional<int> rate = WholeNumberIn(value, kMinUdpRate, kMaxUdpRate);
  if (!rate) {
    return RefusedSetting(name,
                          "a whole number of points per second from " +
                              std::to_string(kMinUdpRate) + " to " + std::to_string(kMaxUdpRate),
                          value);
  }
  s.udp_max_rate = *rate;
  return std::nullopt;
}

// The store's write endpoint, as the HTTP writer takes it. A password in the URL is shown as
// "***" in the error line.
MaybeError ReadInfluxUrl(std::string_view name, const std::string& value, Settings& s) {
  platform::base::Result<platform::lineproto::WriteUrl> url =
      platform::lineproto::ParseWriteUrl(value);
  if (!url) {
    return RefusedSetting(name, "an http or https URL whose path ends in /write or /api/v2/write",
                          platform::lineproto::RedactUrl(value), " (" + url.error().text + ")");
  }
  s.influx_url = value;
  return std::nullopt;
}

MaybeError ReadBatchPoints(std::string_view name, const std::string& value, Settings& s) {
  const std::optional<int> points = WholeNumberIn(value, kMinBatchPoints, kMaxBatchPoints);
  if (!points) {
    return RefusedSetting(name,
                          "a whole number of points from " + std::to_string(kMinBatchPoints) +
                              " to " + std::to_string(kMaxBatchPoints),
                          value);
  }
  s.influx_batch_points = *points;
  return std::nullopt;
}

// A duration as MIRABELT_STOP_TIMEOUT takes, above zero.
MaybeError ReadInfluxFlush(std::string_view name, const std::string& value, Settings& s) {
  const std::optional<int64_t> nanos = platform::lineproto::ParseDuration(value);
  if (!nanos || *nanos <= 0) {
    return RefusedSetting(name, "a duration above zero such as 1s or 250ms", value);
  }
  s.influx_flush = std::chrono::nanoseconds(*nanos);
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

MaybeError ReadMidnight(std::string_view name, const std::string& value, Settings& s) {
  if (value != "every" && value != "group") return RefusedSetting(name, "every or group", value);
  s.midnight = value == "group" ? Settings::Midnight::kGroup : Settings::Midnight::kEvery;
  return std::nullopt;
}

// A duration as for MIRABELT_STOP_TIMEOUT, under a day: a catch-up must not reach the next night.
MaybeError ReadMidnightCatchup(std::string_view name, const std::string& value, Settings& s) {
  constexpr std::string_view kForm = "a duration such as 6h or 90m, less than 23h";
  const std::optional<int64_t> nanos = platform::lineproto::ParseDuration(value);
  if (!nanos || *nanos < 0 || std::chrono::nanoseconds(*nanos) >= std::chrono::hours(23)) {
    return RefusedSetting(name, kForm, value);
  }
  s.midnight_catchup = std::chrono::nanoseconds(*nanos);
  return std::nullopt;
}

// Every setting, read in this order when it is set; each bad one is a refusal. The names of
// this table are the known ones: a set MIRABELT_* variable that is not here draws a warning.
struct CheckedSetting {
  std::string_view name;
  MaybeError (*read)(std::string_view name, const std::string& value, Settings& s);
};
// One row per setting, so that rows are added and read one at a time.
// clang-format off
constexpr CheckedSetting kCheckedSettings[] = {
    {"MIRABELT_BROKERS", ReadBrokers},
    {"MIRABELT_KAFKA_GROUP", ReadKafkaGroup},
    {"MIRABELT_KAFKA_TOPIC", ReadKafkaTopic},
    {"MIRABELT_KAFKA_BUFFER_KB", ReadBufferKb},
    {"MIRABELT_KAFKA_CONFIG", ReadKafkaConfig},
    {"MIRABELT_INFLUX_SERVER", ReadInfluxServer},
    {"MIRABELT_REDIS_SERVER", ReadRedisServer},
    {"MIRABELT_MAIL_SERVER", ReadMailServer},
    {"MIRABELT_MAIL_USER", ReadAsIs<&Settings::mail_user>},
    {"MIRABELT_MAIL_PASSWORD", ReadAsIs<&Settings::mail_password>},
    {"MIRABELT_MAIL_FROM", ReadMailFrom},
    {"MIRABELT_DURATION_MAIL_TO", ReadDurationMailTo},
    {"MIRABELT_COUNTER_MAIL_TO", ReadCounterMailTo},
    {"MIRABELT_MAIL_CA_FILE", ReadMailCaFile},
    {"MIRABELT_REDIS_USER", ReadAsIs<&Settings::redis_user>},
    {"MIRABELT_REDIS_PASSWORD", ReadAsIs<&Settings::redis_password>},
    {"MIRABELT_REDIS_TLS", ReadRedisTls},
    {"MIRABELT_REDIS_CA_FILE", ReadRedisCaFile},
    {"MIRABELT_REDIS_CERT_FILE", ReadRedisCertFile},
    {"MIRABELT_REDIS_KEY_FILE", ReadRedisKeyFile},
    {"MIRABELT_MAIL_TLS", ReadMailTls},
    {"MIRABELT_ADMIN_ADDR", ReadAdminAddress},
    {"MIRABELT_PORT", ReadByTheUnit},
    {"MIRABELT_STOP_TIMEOUT", ReadStopTimeout},
    {"MIRABELT_REPORT_TIMEOUT", ReadReportTimeout},
    {"MIRABELT_REPORT_WORKERS", ReadReportWorkers},
    {"MIRABELT_PATH_TAGS", ReadPathTags},
    {"MIRABELT_OTHER_AS", ReadOtherAs},
    {"MIRABELT_UDP_MAX_RATE", ReadUdpMaxRate},
    {"MIRABELT_INFLUX_URL", ReadInfluxUrl},
    {"MIRABELT_INFLUX_TOKEN", ReadAsIs<&Settings::influx_token>},
    {"MIRABELT_INFLUX_USER", ReadAsIs<&Settings::influx_user>},
    {"MIRABELT_INFLUX_PASSWORD", ReadAsIs<&Settings::influx_password>},
    {"MIRABELT_INFLUX_CA_FILE", ReadAsIs<&Settings::influx_ca_file>},
    {"MIRABELT_INFLUX_BATCH_POINTS", ReadBatchPoints},
    {"MIRABELT_INFLUX_FLUSH", ReadInfluxFlush},
    {"MIRABELT_MAIL_HTML", ReadMailHtml},
    {"MIRABELT_MAIL_HTML_CHARTS", ReadMailHtmlCharts},
    {"MIRABELT_MIDNIGHT", ReadMidnight},
    {"MIRABELT_MIDNIGHT_CATCHUP", ReadMidnightCatchup},
};
// clang-format on

// Two settings that exclude each other: the one line when both are set.
MaybeError OneOf(const EnvLookup& env, std::string_view a, std::string_view b) {
  if (!env(a) || !env(b)) return std::nullopt;
  return platform::base::Error{std::string(a) + " and " + std::string(b) +
                               " are both set: set one of them"};
}

}  // namespace

platform::base::Error RefusedSetting(std::string_view name, std::string_view form,
                                     std::string_view value, std::string_view why) {
  std::string text(name);
  text.append(": want ").append(form).append(", got ").append(platform::base::Quote(value));
  text.append(why);
  return platform::base::Error{std::move(text)};
}

MaybeError CheckRedisAddress(std::string_view name, std::string_view address) {
  return CheckAddress(name, address, Transport::kTcp, PortUse::kConnect);
}

Environment ProcessEnvironment() {
  Environment env{.lookup = ProcessEnv, .names = {}};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    env.names.emplace_back(text.substr(0, text.find('=')));
  }
  return env;
}

StartupCheck StartupCheck::Read(const Environment& env) {
  StartupCheck check;
  Settings& s = check.settings_;
  for (const CheckedSetting& setting : kCheckedSettings) {
    if (std::optional<std::string> value = env.lookup(setting.name)) {
      if (MaybeError error = setting.read(setting.name, *value, s); !error.ok()) {
        check.refusals_.push_back(std::move(error->text));
        check.refused_names_.emplace_back(setting.name);
      }
    }
  }
  // An unset user logs in as the sender's own mailbox; a user set but empty means no login.
  if (!env.lookup("MIRABELT_MAIL_USER")) s.mail_user = s.mail_from;
  // Settings that exclude each other: the HTTP path or the UDP listener, a token or a user.
  for (const auto& [a, b] : {std::pair{"MIRABELT_INFLUX_URL", "MIRABELT_INFLUX_SERVER"},
                             std::pair{"MIRABELT_INFLUX_TOKEN", "MIRABELT_INFLUX_USER"}}) {
    if (MaybeError error = OneOf(env.lookup, a, b); !error.ok()) {
      check.refusals_.push_back(std::move(error->text));
    }
  }

  std::vector<std::string_view> known;
  for (const CheckedSetting& setting : kCheckedSettings) known.push_back(setting.name);
  for (const std::string& name : env.names) {
    if (!name.starts_with(kSettingPrefix) ||
        std::find(known.begin(), known.end(), name) != known.end()) {
      continue;
    }
    // A name is shown as it is unless it holds what would break the line.
    const std::string quoted = platform::base::Quote(name);
    const std::string shown = quoted == "\"" + name + "\"" ? name : quoted;
    const std::string nearest = NearestName(name, known);
    check.warnings_.push_back(shown + ": not a setting" +
                              (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
  }
  return check;
}

void StartupCheck::CheckCommandLine(const CommandLine& command_line) {
  if (MaybeError error = CheckRedisAddress("-redisServer", command_line.redis_server);
      !error.ok()) {
    refusals_.push_back(std::move(error->text));
  }
  if (command_line.job != MidnightJob::kOn) return;
  const auto require = [&](std::string_view name, std::string_view form, bool set) {
    if (set ||
        std::find(refused_names_.begin(), refused_names_.end(), name) != refused_names_.end()) {
      return;
    }
    refusals_.push_back(RefusedSetting(name, form, "", kRequired).text);
  };
  require(kMailServerVariable, MailServerForm(settings_.mail_tls), !settings_.mail_server.empty());
  require(kMailFromVariable, kMailAddressForm, !settings_.mail_from.empty());
  require("MIRABELT_DURATION_MAIL_TO", kMailListForm, !settings_.duration_mail_to.empty());
  require("MIRABELT_COUNTER_MAIL_TO", kMailListForm, !settings_.counter_mail_to.empty());
}

void StartupCheck::EndStartIfRefused() const {
  if (refusals_.empty()) return;
  for (size_t i = 0; i + 1 < refusals_.size(); ++i) platform::log::Std(refusals_[i]);
  platform::log::Fatal(refusals_.back());
}

platform::base::Result<Settings> Load(const EnvLookup& lookup) {
  StartupCheck check = StartupCheck::Read({.lookup = lookup ? lookup : ProcessEnv, .names = {}});
  if (check.refusals().empty()) return check.settings();
  std::string text;
  for (const std::string& line : check.refusals()) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return Error{std::move(text)};
}

platform::base::Result<platform::base::Endpoint> MailServerEndpoint(std::string_view server,
                                                                    MailTls tls) {
  const uint16_t port = tls == MailTls::kImplicit ? kImplicitTlsPort : kSubmissionPort;
  const std::string_view form = MailServerForm(tls);
  Result<platform::base::Endpoint> endpoint =
      platform::base::ParseEndpoint(server, Transport::kTcp, PortUse::kConnect, port);
  if (!endpoint) {
    return RefusedSetting(kMailServerVariable, form, server,
                          InParentheses(EndpointFault(endpoint.error(), server)));
  }
  if (endpoint->host.empty()) {
    return RefusedSetting(kMailServerVariable, form, server, " (no host)");
  }
  return endpoint;
}

std::string NearestName(std::string_view name, const std::vector<std::string_view>& known) {
  // Levenshtein distance, one row at a time.
  const auto distance = [](std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        const size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  // A slip is a few keys: at most a third of the part after the prefix, and at least two.
  const size_t tail = name.size() > kSettingPrefix.size() ? name.size() - kSettingPrefix.size() : 0;
  size_t best = std::max<size_t>(2, tail / 3) + 1;
  std::string_view nearest;
  for (std::string_view candidate : known) {
    const size_t d = distance(name, candidate);
    if (d < best) {
      best = d;
      nearest = candidate;
    }
  }
  return std::string(nearest);
}

}  // namespace conf
