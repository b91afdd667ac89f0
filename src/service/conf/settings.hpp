#pragma once
// Deployment settings: values fixed for a deployment, read once from the environment at start-up.
//
// The start-up check (StartupCheck) reads every MIRABELT_* variable and checks the form of each
// that is set, then, once the command line is parsed, the -redisServer option and what the
// midnight job requires. It reports every refusal, one line each, and the start ends with exit
// status 1 when there is any. A refusal names the variable, the form it wants and the value
// (quoted, so the line stays one line), and why where there is more to say, as
//   MIRABELT_INFLUX_SERVER: want host:port, got "localhost" (missing port in address)
// The value of a secret (the mail and Redis passwords) is never shown; its form is not checked.
// A file setting must name a file this process can read. Addresses
// follow the host and port rules of platform/base/host_port.hpp. A set MIRABELT_* variable that
// is not a setting is not refused: it gets one warning line naming the nearest setting.
//
// main passes the checked settings to what it builds (service::Context for the reports side, the
// consumer and its partitions' workspaces for ingestion); they are immutable and read without a
// lock. There is no process-wide copy. The mail password is held here only to be handed to the
// SMTP login; nothing prints it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/host_port.hpp"
#include "platform/base/result.hpp"

namespace conf {

// Where an api_info point carries the message text (MIRABELT_OTHER_AS).
enum class OtherAs {
  kTag,    // the tag `other`: one series per distinct message
  kField,  // the string field `other`; the tags are path and sysName
  kNone,   // not at all
};

// When the SMTP connection starts TLS: STARTTLS (port 587 by default) or at the first byte
// (implicit TLS, RFC 8314, port 465 by default).
enum class MailTls { kStartTls, kImplicit };

struct Settings {
  std::vector<std::string> brokers{"localhost:9092"};  // host:port each
  std::string kafka_group = "another-group-test";
  std::string kafka_topic = "miraBelt.tech.brave.pro";
  std::string influx_server = "localhost:8086";  // host:port of the UDP listener
  std::string redis_server = "localhost:6379";   // default of the redisServer option
  std::string mail_server;                       // host, or host:port (port defaults to 587)
  std::string mail_user;                         // empty: no SMTP authentication
  std::string mail_password;
  std::string mail_from;
  std::vector<std::string> duration_mail_to;
  std::vector<std::string> counter_mail_to;
  std::string mail_ca_file;  // optional PEM trust roots, added to the system's store

  // When the SMTP connection starts TLS; with kImplicit the mail port defaults to 465.
  MailTls mail_tls = MailTls::kStartTls;

  // Redis login and TLS. The user, when not empty, logs in with AUTH <user> <password>; the
  // password (a secret) is the default of the redisPassword option. The files are PEM: trust
  // roots added to the system's store, and a client certificate chain with its key.
  std::string redis_user;
  std::string redis_password;
  bool redis_tls = false;  // TLS from the first byte (MIRABELT_REDIS_TLS=on)
  std::string redis_ca_file;
  std::string redis_cert_file;
  std::string redis_key_file;

  // The most message bytes, in KiB, buffered per claimed partition between fetching and the
  // handler: kMinBufferKb to kMaxBufferKb, the Kafka client's range. The buffer of an instance
  // holding P partitions is bounded by P times this.
  int kafka_partition_buffer_kbytes = 65536;
  // The admin listener (metrics, health, readiness), host:port; empty: none.
  std::string admin_address;
  // How long a graceful stop waits for the report runs in progress: at most kMaxStopTimeout.
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(30);
  // How long one report run may take, from its start until its mail has gone; past it the run's
  // Redis or SMTP step fails with a time-out, as any other error of that step would. Above 0.
  std::chrono::nanoseconds report_timeout = std::chrono::minutes(5);
  // Report runs (HTTP and midnight) in progress at once: kMinReportWorkers to kMaxReportWorkers.
  int report_workers = 64;
  // Tag names a span named by an HTTP method word takes its path from, the first present and
  // not empty (MIRABELT_PATH_TAGS); empty: http.path, as without the setting.
  std::vector<std::string> path_tags;
  // Kafka client properties from the file MIRABELT_KAFKA_CONFIG names, checked, in the file's
  // order; applied after the service's own. Values of secret properties are never printed.
  std::vector<std::pair<std::string, std::string>> kafka_properties;
  // Where the points carry the message text (MIRABELT_OTHER_AS: tag, field or none).
  OtherAs other_as = OtherAs::kTag;
  // Points per second the UDP path sends at most, for the whole instance (MIRABELT_UDP_MAX_RATE,
  // kMinUdpRate to kMaxUdpRate); 0: no limit.
  int udp_max_rate = 0;
  // The HTTP path (MIRABELT_INFLUX_URL): the store's full write endpoint; empty: the points go
  // over UDP to influx_server. Its form is checked by Load.
  std::string influx_url;
  std::string influx_token;     // "Authorization: Token ..."; never printed
  std::string influx_user;      // basic authentication with influx_password; never printed
  std::string influx_password;  // never printed
  std::string influx_ca_file;   // optional PEM trust roots, added to the system's store
  // A partition's batch is written at this many points (kMinBatchPoints to kMaxBatchPoints) or
  // influx_flush after its first point, whichever comes first.
  int influx_batch_points = 5000;
  std::chrono::nanoseconds influx_flush = std::chrono::seconds(1);
  // Whether each report mail also carries an HTML form with bar charts (MIRABELT_MAIL_HTML).
  enum class MailHtml { kOff, kOn } mail_html = MailHtml::kOff;
  // The most systems charted in one HTML mail (MIRABELT_MAIL_HTML_CHARTS), 0 to kMaxHtmlCharts:
  // those with the largest values; every system gets its table all the same.
  int mail_html_charts = 20;
  // Who mails at midnight (MIRABELT_MIDNIGHT): every instance started with -quartz, or only the
  // one of them that holds partition 0 of the topic in the consumer group.
  enum class Midnight { kEvery, kGroup } midnight = Midnight::kEvery;
  // How long after a midnight a member that gains partition 0 still mails that night's reports
  // when they are not recorded as sent (MIRABELT_MIDNIGHT_CATCHUP), up to 23h.
  std::chrono::nanoseconds midnight_catchup = std::chrono::hours(6);
};

inline constexpr int kMinBatchPoints = 1;
inline constexpr int kMaxBatchPoints = 1000000;
inline constexpr int kMinUdpRate = 1;
inline constexpr int kMaxUdpRate = 1000000000;
inline constexpr int kMinBufferKb = 1;
inline constexpr int kMaxBufferKb = 2097151;
// Each worker is a thread that may hold a Redis and an SMTP connection at once.
inline constexpr int kMinReportWorkers = 1;
inline constexpr int kMaxReportWorkers = 1024;
// A stop longer than this is a mistake (an hour meant as seconds); systemd's own limit
// (TimeoutStopSec) must exceed the time-out by the consumer's stop, see the README.
inline constexpr std::chrono::minutes kMaxStopTimeout{10};
// Kafka's topic names: 1 to 249 of [A-Za-z0-9._-], and not "." or "..".
inline constexpr size_t kMaxTopicLength = 249;

// Whether this instance mails the reports every midnight (the -quartz option): then the mail
// settings must be complete at start.
enum class MidnightJob { kOff, kOn };

// The forms the mail settings' refusals name, at start and when a report finds one unset.
inline constexpr std::string_view kMailServerVariable = "MIRABELT_MAIL_SERVER";
inline constexpr std::string_view kMailFromVariable = "MIRABELT_MAIL_FROM";
inline constexpr std::string_view kMailServerForm = "host or host:port (port 587 by default)";
inline constexpr std::string_view kMailAddressForm = "a bare address (local-part@domain)";
inline constexpr std::string_view kMailListForm =
    "comma-separated bare addresses (local-part@domain)";
inline constexpr std::string_view kMailServerImplicitForm =
    "host or host:port (port 465 by default with MIRABELT_MAIL_TLS=implicit)";
inline constexpr uint16_t kSubmissionPort = 587;
inline constexpr uint16_t kImplicitTlsPort = 465;
// The form of MIRABELT_MAIL_SERVER, whose default port follows MIRABELT_MAIL_TLS.
constexpr std::string_view MailServerForm(MailTls tls) {
  return tls == MailTls::kImplicit ? kMailServerImplicitForm : kMailServerForm;
}
inline constexpr int kMaxHtmlCharts = 1000;

// Looks up one environment variable; empty optional when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The environment as the check reads it: each variable's value, and the names of all that are
// set (for the warning on names that are not settings).
struct Environment {
  EnvLookup lookup;
  std::vector<std::string> names;
};
// The process's own environment. REQUIRES: no other thread changes it.
Environment ProcessEnvironment();

// What the command line adds to the check, once parsed.
struct CommandLine {
  std::string redis_server;  // -redisServer
  MidnightJob job = MidnightJob::kOff;
};

// The one start-up check, in two steps around the parse of the command line (whose default
// for -redisServer comes from the settings). Refusals are kept in the order found: the
// settings in the order of their table, then -redisServer, then the mail settings the
// midnight job requires. A refused setting keeps its default in settings().
class StartupCheck {
 public:
  // Reads and checks every setting of `env` (the process's by default).
  static StartupCheck Read(const Environment& env = ProcessEnvironment());
  // Checks -redisServer and, with the midnight job, that the mail server, the sender and both
  // recipient lists are set (each one missing is a line of its own).
  void CheckCommandLine(const CommandLine& command_line);

  const Settings& settings() const { return settings_; }
  // One line each; empty when the start may go on.
  const std::vector<std::string>& refusals() const { return refusals_; }
  // Set MIRABELT_* variables that are not settings, one line each:
  //   MIRABELT_BROKER: not a setting; did you mean MIRABELT_BROKERS?
  const std::vector<std::string>& warnings() const { return warnings_; }

  // Writes every refusal through the standard logger and ends the process with exit status 1;
  // returns when there is none.
  void EndStartIfRefused() const;

 private:
  Settings settings_;
  std::vector<std::string> refused_names_;
  std::vector<std::string> refusals_;
  std::vector<std::string> warnings_;
};

// Reads the settings of `env` alone (the process environment by default), without the command
// line or the warnings: the error holds every refusal, one line each, joined by line ends.
platform::base::Result<Settings> Load(const EnvLookup& env = {});

// The one line a refused setting gives: `<name>: want <form>, got "<value>"<why>`, the value
// quoted with escapes, so that the line stays one line whatever the environment held.
platform::base::Error RefusedSetting(std::string_view name, std::string_view form,
                                     std::string_view value, std::string_view why = {});

// The form check of a Redis address (host:port), for the redisServer option as for its
// default: the one line above under the name `name` when `address` has another form, with the
// reason in parentheses.
platform::base::MaybeError CheckRedisAddress(std::string_view name, std::string_view address);

// The mail server `server` names (host, or host:port with kSubmissionPort by default, or
// kImplicitTlsPort with implicit TLS), or the refusal line of MIRABELT_MAIL_SERVER.
platform::base::Result<platform::base::Endpoint> MailServerEndpoint(
    std::string_view server, MailTls tls = MailTls::kStartTls);

// The name among `known` nearest to `name` (edit distance; the first of equals), or empty when
// none is near enough to be a slip of the keyboard. Pure.
std::string NearestName(std::string_view name, const std::vector<std::string_view>& known);

}  // namespace conf
