#pragma once
// Deployment settings: values fixed for a deployment, read once from the environment at start-up.
//
// Load reads them and checks the form of every one that is set, before anything starts: a bad
// value is refused with one line that names the variable, the form it wants and the value
// (quoted, so the line stays one line), as
//   MIRABELT_INFLUX_SERVER: want host:port, got "localhost"
// The value of a secret (the mail password) is never shown; its form is not checked here.
// Addresses follow the one port rule of platform/base/host_port.hpp. The mail settings are
// checked by util::Mailer::Create.
//
// main passes the loaded settings to what it builds (service::Context for the reports side, the
// consumer and its partitions' workspaces for ingestion); they are immutable and read without a
// lock. There is no process-wide copy. The mail password is held here only to be handed to the
// SMTP login; nothing prints it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace conf {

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
  // The most message bytes, in KiB, buffered per claimed partition between fetching and the
  // handler: kMinBufferKb to kMaxBufferKb, the Kafka client's range. The buffer of an instance
  // holding P partitions is bounded by P times this.
  int kafka_partition_buffer_kbytes = 65536;
  // The admin listener (metrics, health, readiness), host:port; empty: none.
  std::string admin_address;
  // How long a graceful stop waits for the report runs in progress.
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(30);
  // Report runs (HTTP and midnight) in progress at once: kMinReportWorkers to kMaxReportWorkers.
  int report_workers = 64;
  // Tag names a span named by an HTTP method word takes its path from, the first present and
  // not empty (MIRABELT_PATH_TAGS); empty: http.path, as without the setting.
  std::vector<std::string> path_tags;
  // Whether each report mail also carries an HTML form with bar charts (MIRABELT_MAIL_HTML).
  enum class MailHtml { kOff, kOn } mail_html = MailHtml::kOff;
  // The most systems charted in one HTML mail (MIRABELT_MAIL_HTML_CHARTS), 0 to kMaxHtmlCharts:
  // those with the largest values; every system gets its table all the same.
  int mail_html_charts = 20;
};

inline constexpr int kMinBufferKb = 1;
inline constexpr int kMaxBufferKb = 2097151;
// Each worker is a thread that may hold a Redis and an SMTP connection at once.
inline constexpr int kMinReportWorkers = 1;
inline constexpr int kMaxReportWorkers = 1024;
inline constexpr int kMaxHtmlCharts = 1000;

// Looks up one environment variable; empty optional when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the MIRABELT_* variables through `env` (the process environment by default) and checks
// each that is set. The error is the one line above, for the first bad setting.
platform::base::Result<Settings> Load(const EnvLookup& env = {});

// The one line a refused setting gives: `<name>: want <form>, got "<value>"<why>`, the value
// quoted with escapes, so that the line stays one line whatever the environment held.
platform::base::Error RefusedSetting(std::string_view name, std::string_view form,
                                     std::string_view value, std::string_view why = {});

// The form check of a Redis address (host:port), for the redisServer option as for its
// default: the one line above under the name `name` when `address` has another form.
platform::base::MaybeError CheckRedisAddress(std::string_view name, std::string_view address);

}  // namespace conf
