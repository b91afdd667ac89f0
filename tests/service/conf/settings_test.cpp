#include "service/conf/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/base/quote.hpp"
#include "support.hpp"

namespace conf {
namespace {

// The map is moved into the closure, so the lookup owns its variables and does not depend on the
// caller's map. A missing name gives nullopt and a name set to empty text gives an empty string;
// several cases below rest on that difference.
EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's default ordering compares strings only, so the view has to be copied into a string
    // before the search.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsTest, PartitionBufferIsAWholeNumberOfKibInTheClientsRange) {
  struct Case {
    std::optional<std::string> value;  // unset when empty
    std::optional<int> kbytes;         // empty: refused
  };
  // Unset gives 65536, while set but empty is refused. 2097151 is the last value taken and 2097152
  // the first refused. Leading zeros do not mean octal: 000512 is 512, not 330. Signs, blanks,
  // units and exponents are refused rather than read up to the first odd character.
  const Case cases[] = {
      {std::nullopt, 65536},         {"1", 1},
      {"2097151", 2097151},          {"000512", 512},
      {"0", std::nullopt},           {"2097152", std::nullopt},
      {"99999999999", std::nullopt}, {"", std::nullopt},
      {"-5", std::nullopt},          {"+5", std::nullopt},
      {" 5", std::nullopt},          {"5 ", std::nullopt},
      {"64k", std::nullopt},         {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    std::map<std::string, std::string> vars;
    // An unset case leaves the name out of the map altogether; storing empty text instead would
    // turn it into the refused empty case.
    if (c.value) vars["MIRABELT_KAFKA_BUFFER_KB"] = *c.value;
    platform::base::Result<Settings> settings = Load(EnvOf(vars));
    if (c.kbytes) {
      ASSERT_TRUE(settings) << settings.error().text;
      EXPECT_EQ(settings->kafka_partition_buffer_kbytes, *c.kbytes);
    } else {
      // Refused cases have a value to quote: the one unset row expects a number, so `*c.value`
      // below is never read from an empty optional.
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().text,
                "MIRABELT_KAFKA_BUFFER_KB: want a whole number of KiB from 1 to 2097151, got \"" +
                    *c.value + "\"");
    }
  }
}

TEST(SettingsTest, MailUserDefaultsToTheSenderAndAnEmptyOneMeansNoLogin) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string user;
  };
  // One variable has three outcomes: absent falls back to the sender's address, present but empty
  // stays empty, and any other text is taken as it is. A loader that treated empty like absent
  // would fail the second row.
  const Case cases[] = {
      {{{"MIRABELT_MAIL_FROM", "ops@example.com"}}, "ops@example.com"},
      {{{"MIRABELT_MAIL_FROM", "ops@example.com"}, {"MIRABELT_MAIL_USER", ""}}, ""},
      {{{"MIRABELT_MAIL_FROM", "ops@example.com"}, {"MIRABELT_MAIL_USER", "relay"}}, "relay"},
  };
  for (const Case& c : cases) {
    platform::base::Result<Settings> settings = Load(EnvOf(c.vars));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->mail_user, c.user);
  }
}

// Every checked setting: values of the right form are taken, others refused with one line that
// names the variable, the form, the value and, where there is more to say, why.
TEST(SettingsTest, EachSettingThatIsSetIsCheckedForItsForm) {
  struct Case {
    std::string variable, value;
    std::string form;  // empty: taken
    std::string why;   // what follows the quoted value
  };
  const std::string address = "host:port";
  const std::string brokers = "a comma-separated list of host:port";
  const std::string duration = "a duration such as 30s, 1m30s or 500ms";
  const std::string run_time = "a duration above 0 such as 5m, 90s or 1m30s";
  const std::string workers = "a whole number from 1 to 1024";
  const std::string path_tags = "a comma-separated list of at most 16 ASCII tag names";
  const std::string group = "a consumer group name (not empty)";
  const std::string topic =
      "a Kafka topic name (1 to 249 of the characters A-Z a-z 0-9 . _ -, not . or ..)";
  const std::string server = "host or host:port (port 587 by default)";
  const std::string from = "a bare address (local-part@domain)";
  const std::string list = "comma-separated bare addresses (local-part@domain)";
  const std::string ca = "a readable PEM file holding at least one certificate";
  const std::string punycode = " is not ASCII (write an international name in punycode))";
  const std::string rate = "a whole number of points per second from 1 to 1000000000";
  const std::string batch_points = "a whole number of points from 1 to 1000000";
  const std::string flush = "a duration above zero such as 1s or 250ms";
  const Case cases[] = {
      {"MIRABELT_BROKERS", "k1:9092,k2:9092", "", ""},
      {"MIRABELT_BROKERS", "k1:9092,[::1]:9093", "", ""},
      {"MIRABELT_BROKERS", "", "", ""},  // no broker: the consumer says so and the service runs on
      {"MIRABELT_BROKERS", "k1:9092,k2", brokers, " (item 2 \"k2\": missing port in address)"},
      {"MIRABELT_BROKERS", "k1:9092;k2:9092", brokers,
       " (item 1 \"k1:9092;k2:9092\": too many colons in address)"},
      {"MIRABELT_BROKERS", "k1:0", brokers,
       " (item 1 \"k1:0\": port \"0\" out of range 1 to 65535)"},
      // Items are written exactly: what a list quietly mended would hide a slip.
      {"MIRABELT_BROKERS", "a:1,,b:2", brokers, " (item 2 is empty)"},
      {"MIRABELT_BROKERS", "a:1,", brokers, " (item 2 is empty)"},
      {"MIRABELT_BROKERS", "a:1, b:2", brokers, " (item 2 \" b:2\" has a blank around it)"},
      {"MIRABELT_BROKERS", " k1:9092 ,[::1]:9093", brokers,
       " (item 1 \" k1:9092 \" has a blank around it)"},
      {"MIRABELT_BROKERS",
       "a:1,k\xC3\xA4"
       "fka:9092",
       brokers,
       " (item 2 \"k\xC3\xA4"
       "fka:9092\": host name \"k\xC3\xA4"
       "fka\"" +
           punycode},
      {"MIRABELT_KAFKA_GROUP", "reports-1", "", ""},
      {"MIRABELT_KAFKA_GROUP", "", group, ""},
      {"MIRABELT_KAFKA_TOPIC", "miraBelt.tech.brave.pro", "", ""},
      {"MIRABELT_KAFKA_TOPIC", "a_b-C.9", "", ""},
      {"MIRABELT_KAFKA_TOPIC", std::string(249, 't'), "", ""},
      {"MIRABELT_KAFKA_TOPIC", "", topic, ""},
      {"MIRABELT_KAFKA_TOPIC", ".", topic, ""},
      {"MIRABELT_KAFKA_TOPIC", "..", topic, ""},
      {"MIRABELT_KAFKA_TOPIC", "...", "", ""},
      {"MIRABELT_KAFKA_TOPIC", std::string(250, 't'), topic, " (250 characters)"},
      {"MIRABELT_KAFKA_TOPIC", "spans,logs", topic, " (holds \",\")"},
      {"MIRABELT_KAFKA_TOPIC", "spans ", topic, " (holds \" \")"},
      {"MIRABELT_KAFKA_TOPIC", "sp\xC3\xA4ns", topic, " (holds \"\\xc3\")"},
      {"MIRABELT_INFLUX_SERVER", "influx:8089", "", ""},
      {"MIRABELT_INFLUX_SERVER", "[::1]:8089", "", ""},
      {"MIRABELT_INFLUX_SERVER", "influx", address, " (missing port in address)"},
      {"MIRABELT_INFLUX_SERVER", "influx:", address, " (missing port)"},
      {"MIRABELT_INFLUX_SERVER", "influx:0", address, " (port \"0\" out of range 1 to 65535)"},
      {"MIRABELT_INFLUX_SERVER", "influx:65536", address,
       " (port \"65536\" out of range 1 to 65535)"},
      {"MIRABELT_INFLUX_SERVER", "influx:nosuchsvc", address,
       " (unknown service name \"nosuchsvc\")"},
      {"MIRABELT_INFLUX_SERVER", "::1:8089", address, " (too many colons in address)"},
      {"MIRABELT_INFLUX_SERVER", " localhost:8089", address,
       " (host name \" localhost\" holds a blank)"},
      {"MIRABELT_INFLUX_SERVER", "influx\x07:8089", address,
       " (host name \"influx\\a\" holds a control character)"},
      {"MIRABELT_INFLUX_SERVER",
       "b\xC3\xBC"
       "cher.example:8089",
       address,
       " (host name \"b\xC3\xBC"
       "cher.example\"" +
           punycode},
      {"MIRABELT_INFLUX_SERVER", "xn--bcher-kva.example:8089", "", ""},
      {"MIRABELT_INFLUX_SERVER", "in$flux:8089", address, " (host name \"in$flux\" holds '$')"},
      {"MIRABELT_REDIS_SERVER", "redis.internal:6380", "", ""},
      {"MIRABELT_REDIS_SERVER", ":6379", "", ""},
      {"MIRABELT_REDIS_SERVER", "redis.internal", address, " (missing port in address)"},
      {"MIRABELT_REDIS_SERVER", "redis.internal:0", address,
       " (port \"0\" out of range 1 to 65535)"},
      {"MIRABELT_REDIS_SERVER", "", address, " (missing port in address)"},
      {"MIRABELT_ADMIN_ADDR", "127.0.0.1:9191", "", ""},
      {"MIRABELT_ADMIN_ADDR", ":9191", "", ""},
      {"MIRABELT_ADMIN_ADDR", "127.0.0.1:0", "", ""},  // a listener may take any free port
      {"MIRABELT_ADMIN_ADDR", "", "", ""},             // no admin listener
      {"MIRABELT_ADMIN_ADDR", "9191", address, " (missing port in address)"},
      {"MIRABELT_ADMIN_ADDR", "127.0.0.1:99999", address,
       " (port \"99999\" out of range 0 to 65535)"},
      {"MIRABELT_STOP_TIMEOUT", "30s", "", ""},
      {"MIRABELT_STOP_TIMEOUT", "1m30s", "", ""},
      {"MIRABELT_STOP_TIMEOUT", "1.5s", "", ""},
      {"MIRABELT_STOP_TIMEOUT", "0", "", ""},
      {"MIRABELT_STOP_TIMEOUT", "10m", "", ""},
      {"MIRABELT_STOP_TIMEOUT", "10m0.000000001s", duration,
       " (longer than 10m, the most a stop may wait)"},
      {"MIRABELT_STOP_TIMEOUT", "2562047h", duration,
       " (longer than 10m, the most a stop may wait)"},
      {"MIRABELT_STOP_TIMEOUT", "30", duration, ""},
      {"MIRABELT_STOP_TIMEOUT", "-5s", duration, ""},
      {"MIRABELT_STOP_TIMEOUT", "30 s", duration, ""},
      {"MIRABELT_STOP_TIMEOUT", "", duration, ""},
      {"MIRABELT_REPORT_WORKERS", "1", "", ""},
      {"MIRABELT_REPORT_WORKERS", "1024", "", ""},
      {"MIRABELT_REPORT_WORKERS", "0", workers, ""},
      {"MIRABELT_REPORT_WORKERS", "1025", workers, ""},
      {"MIRABELT_REPORT_WORKERS", "8 ", workers, ""},
      {"MIRABELT_REPORT_WORKERS", "", workers, ""},
      {"MIRABELT_PATH_TAGS", "http.path,http.route, url.path ,http.target", "", ""},
      {"MIRABELT_PATH_TAGS", "", "", ""},  // no path tags: the path rule as without the setting
      {"MIRABELT_PATH_TAGS", "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q", path_tags, ""},
      {"MIRABELT_PATH_TAGS", "http.path,\xC3\xA9", path_tags, ""},
      {"MIRABELT_MAIL_SERVER", "mail.example", "", ""},
      {"MIRABELT_MAIL_SERVER", "mail.example:25", "", ""},
      {"MIRABELT_MAIL_SERVER", "[::1]:2525", "", ""},
      {"MIRABELT_MAIL_SERVER", "", "", ""},  // none: reports are not mailed
      {"MIRABELT_MAIL_SERVER", "mail.example:-1", server, " (invalid port \"-1\")"},
      {"MIRABELT_MAIL_SERVER", "mail.example:0", server, " (port \"0\" out of range 1 to 65535)"},
      {"MIRABELT_MAIL_SERVER", ":25", server, " (no host)"},
      {"MIRABELT_MAIL_SERVER", "m\xC3\xA4il.example", server,
       " (host name \"m\xC3\xA4il.example\"" + punycode},
      {"MIRABELT_MAIL_FROM", "reports@example.com", "", ""},
      {"MIRABELT_MAIL_FROM", "Reports <reports@example.com>", from, ""},
      // The value is escaped: the line stays one line, and nothing reaches a header.
      {"MIRABELT_MAIL_FROM", "Evil\r\nBcc: evil@x.example <reports@probe.example>", from, ""},
      {"MIRABELT_MAIL_FROM", "报告 <reports@example.com>", from, ""},
      {"MIRABELT_COUNTER_MAIL_TO", "a@x.com, b@y.com", "", ""},
      {"MIRABELT_COUNTER_MAIL_TO", "a@x.com,Ops <o@x.com>", list, ""},
      {"MIRABELT_DURATION_MAIL_TO", "ops", list, ""},
      {"MIRABELT_MAIL_CA_FILE", "/nonexistent/ca.pem", ca, " (no such file or directory)"},
      {"MIRABELT_MAIL_CA_FILE", "/dev/null", ca, " (holds no PEM certificate)"},
      {"MIRABELT_MAIL_PASSWORD", "any\ttext at all", "", ""},
      {"MIRABELT_PORT", "not read by the service", "", ""},
      {"MIRABELT_UDP_MAX_RATE", "1", "", ""},
      {"MIRABELT_UDP_MAX_RATE", "1000000000", "", ""},
      {"MIRABELT_UDP_MAX_RATE", "0", rate, ""},
      {"MIRABELT_UDP_MAX_RATE", "5000/s", rate, ""},
      {"MIRABELT_UDP_MAX_RATE", "", rate, ""},
      {"MIRABELT_OTHER_AS", "tag", "", ""},
      {"MIRABELT_OTHER_AS", "field", "", ""},
      {"MIRABELT_OTHER_AS", "none", "", ""},
      {"MIRABELT_OTHER_AS", "Field", "tag, field or none", ""},
      {"MIRABELT_OTHER_AS", "", "tag, field or none", ""},
      {"MIRABELT_MAIL_TLS", "starttls", "", ""},
      {"MIRABELT_MAIL_TLS", "implicit", "", ""},
      {"MIRABELT_MAIL_TLS", "ssl", "starttls or implicit", ""},
      {"MIRABELT_MAIL_TLS", "STARTTLS", "starttls or implicit", ""},
      {"MIRABELT_MAIL_TLS", "", "starttls or implicit", ""},
      {"MIRABELT_REDIS_TLS", "on", "", ""},
      {"MIRABELT_REDIS_TLS", "off", "", ""},
      {"MIRABELT_REDIS_TLS", "yes", "off or on", ""},
      {"MIRABELT_REDIS_TLS", "ON", "off or on", ""},
      {"MIRABELT_REDIS_TLS", "", "off or on", ""},
      {"MIRABELT_INFLUX_URL", "http://influx:8086/write?db=traces&rp=autogen", "", ""},
      {"MIRABELT_INFLUX_URL", "https://influx.example/api/v2/write?org=acme&bucket=traces", "", ""},
      {"MIRABELT_INFLUX_BATCH_POINTS", "1", "", ""},
      {"MIRABELT_INFLUX_BATCH_POINTS", "1000000", "", ""},
      {"MIRABELT_INFLUX_BATCH_POINTS", "0", batch_points, ""},
      {"MIRABELT_INFLUX_BATCH_POINTS", "5k", batch_points, ""},
      {"MIRABELT_INFLUX_FLUSH", "250ms", "", ""},
      {"MIRABELT_INFLUX_FLUSH", "0s", flush, ""},
      {"MIRABELT_INFLUX_FLUSH", "1", flush, ""},
      {"MIRABELT_REPORT_TIMEOUT", "5m", "", ""},
      {"MIRABELT_REPORT_TIMEOUT", "1.5s", "", ""},
      {"MIRABELT_REPORT_TIMEOUT", "0", run_time, ""},
      {"MIRABELT_REPORT_TIMEOUT", "-1m", run_time, ""},
      {"MIRABELT_REPORT_TIMEOUT", "300", run_time, ""},
      // The value is quoted, so that the line stays one line whatever it holds.
      {"MIRABELT_REDIS_SERVER", "redis:63\n79", address, " (invalid port \"63\\n79\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    platform::base::Result<Settings> settings = Load(EnvOf({{c.variable, c.value}}));
    if (c.form.empty()) {
      EXPECT_TRUE(settings) << settings.error().text;
    } else {
      ASSERT_FALSE(settings);
      // A recipient list names the address at fault, not the whole value.
      const std::string shown =
          c.variable.ends_with("_MAIL_TO") ? c.value.substr(c.value.find(',') + 1) : c.value;
      const std::string why = c.variable.ends_with("_MAIL_TO") ? " in the list" : c.why;
      EXPECT_EQ(settings.error().text,
                c.variable + ": want " + c.form + ", got " + platform::base::Quote(shown) + why);
      EXPECT_EQ(settings.error().text.find('\n'), std::string::npos);
    }
  }
}

TEST(SettingsTest, CheckedSettingsHoldWhatTheySay) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::vector<std::string> brokers;
    std::string admin_address;
    std::chrono::nanoseconds stop_timeout;
    int report_workers;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Case cases[] = {
      {{}, {"localhost:9092"}, "", seconds(30), 64},
      {{{"MIRABELT_BROKERS", "k1:9092,k2:9093"},
        {"MIRABELT_ADMIN_ADDR", "127.0.0.1:9191"},
        {"MIRABELT_STOP_TIMEOUT", "1m30.5s"},
        {"MIRABELT_REPORT_WORKERS", "8"}},
       {"k1:9092", "k2:9093"},
       "127.0.0.1:9191",
       milliseconds(90500),
       8},
      {{{"MIRABELT_STOP_TIMEOUT", "0"}}, {"localhost:9092"}, "", seconds(0), 64},
  };
  for (const Case& c : cases) {
    platform::base::Result<Settings> settings = Load(EnvOf(c.vars));
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->brokers, c.brokers);
    EXPECT_EQ(settings->admin_address, c.admin_address);
    EXPECT_EQ(settings->stop_timeout, c.stop_timeout);
    EXPECT_EQ(settings->report_workers, c.report_workers);
  }
}

// The Redis login and TLS settings: secrets and file names are held as given; a file that
// cannot be opened is refused with the system's reason.
TEST(SettingsTest, RedisLoginAndTlsFiles) {
  const std::string readable = (testing_support::SourceDir() / "README.md").string();
  const std::string missing = (testing_support::SourceDir() / "no-such-file.pem").string();
  platform::base::Result<Settings> settings = Load(EnvOf({{"MIRABELT_REDIS_USER", "reporter"},
                                                          {"MIRABELT_REDIS_PASSWORD", "p w"},
                                                          {"MIRABELT_REDIS_TLS", "on"},
                                                          {"MIRABELT_REDIS_CA_FILE", readable},
                                                          {"MIRABELT_REDIS_CERT_FILE", readable},
                                                          {"MIRABELT_REDIS_KEY_FILE", readable}}));
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->redis_user, "reporter");
  EXPECT_EQ(settings->redis_password, "p w");
  EXPECT_TRUE(settings->redis_tls);
  EXPECT_EQ(settings->redis_ca_file, readable);
  EXPECT_EQ(settings->redis_cert_file, readable);
  EXPECT_EQ(settings->redis_key_file, readable);
  EXPECT_FALSE(Load(EnvOf({}))->redis_tls);

  for (const std::string variable :
       {"MIRABELT_REDIS_CA_FILE", "MIRABELT_REDIS_CERT_FILE", "MIRABELT_REDIS_KEY_FILE"}) {
    platform::base::Result<Settings> refused = Load(EnvOf({{variable, missing}}));
    ASSERT_FALSE(refused) << variable;
    EXPECT_EQ(refused.error().text, variable + ": want a readable file, got " +
                                        platform::base::Quote(missing) +
                                        " (no such file or directory)");
  }
}

TEST(SettingsTest, TheHtmlMailIsOffUnlessAskedForAndItsChartsAreBounded) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string error;  // empty: taken
    Settings::MailHtml html = Settings::MailHtml::kOff;
    int charts = 20;
  };
  const std::string charts_form = "a whole number from 0 to 1000";
  for (const Case& c : {
           Case{{}, ""},
           Case{{{"MIRABELT_MAIL_HTML", "on"}}, "", Settings::MailHtml::kOn},
           Case{{{"MIRABELT_MAIL_HTML", "off"}}, ""},
           Case{{{"MIRABELT_MAIL_HTML", "ON"}}, "MIRABELT_MAIL_HTML: want on or off, got \"ON\""},
           Case{{{"MIRABELT_MAIL_HTML", ""}}, "MIRABELT_MAIL_HTML: want on or off, got \"\""},
           Case{{{"MIRABELT_MAIL_HTML_CHARTS", "0"}}, "", Settings::MailHtml::kOff, 0},
           Case{{{"MIRABELT_MAIL_HTML_CHARTS", "1000"}}, "", Settings::MailHtml::kOff, 1000},
           Case{{{"MIRABELT_MAIL_HTML_CHARTS", "1001"}},
                "MIRABELT_MAIL_HTML_CHARTS: want " + charts_form + ", got \"1001\""},
           Case{{{"MIRABELT_MAIL_HTML_CHARTS", "-1"}},
                "MIRABELT_MAIL_HTML_CHARTS: want " + charts_form + ", got \"-1\""},
       }) {
    platform::base::Result<Settings> settings = Load(EnvOf(c.vars));
    if (!c.error.empty()) {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->mail_html, c.html);
    EXPECT_EQ(settings->mail_html_charts, c.charts);
  }
}

TEST(SettingsTest, TheMidnightIsEveryInstancesUnlessTheGroupIsAskedFor) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string error;  // empty: taken
    Settings::Midnight midnight = Settings::Midnight::kEvery;
    std::chrono::nanoseconds catchup = std::chrono::hours(6);
  };
  const std::string catchup_form = "a duration such as 6h or 90m, less than 23h";
  for (const Case& c : {
           Case{{}, ""},
           Case{{{"MIRABELT_MIDNIGHT", "every"}}, ""},
           Case{{{"MIRABELT_MIDNIGHT", "group"}}, "", Settings::Midnight::kGroup},
           Case{{{"MIRABELT_MIDNIGHT", "Group"}},
                "MIRABELT_MIDNIGHT: want every or group, got \"Group\""},
           Case{{{"MIRABELT_MIDNIGHT", ""}}, "MIRABELT_MIDNIGHT: want every or group, got \"\""},
           Case{{{"MIRABELT_MIDNIGHT_CATCHUP", "90m"}},
                "",
                Settings::Midnight::kEvery,
                std::chrono::minutes(90)},
           Case{{{"MIRABELT_MIDNIGHT_CATCHUP", "0s"}},
                "",
                Settings::Midnight::kEvery,
                std::chrono::nanoseconds(0)},
           Case{{{"MIRABELT_MIDNIGHT_CATCHUP", "22h59m59s"}},
                "",
                Settings::Midnight::kEvery,
                std::chrono::hours(23) - std::chrono::seconds(1)},
           Case{{{"MIRABELT_MIDNIGHT_CATCHUP", "23h"}},
                "MIRABELT_MIDNIGHT_CATCHUP: want " + catchup_form + ", got \"23h\""},
           Case{{{"MIRABELT_MIDNIGHT_CATCHUP", "6"}},
                "MIRABELT_MIDNIGHT_CATCHUP: want " + catchup_form + ", got \"6\""},
       }) {
    platform::base::Result<Settings> settings = Load(EnvOf(c.vars));
    if (!c.error.empty()) {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->midnight, c.midnight);
    EXPECT_EQ(settings->midnight_catchup, c.catchup);
  }
}

TEST(SettingsTest, PathTagsAreTheListedNamesInOrder) {
  // Four items stand between the commas, but the second is only a blank and is dropped. The blanks
  // around the first are trimmed, so three names remain, in the order written.
  platform::base::Result<Settings> settings =
      Load(EnvOf({{"MIRABELT_PATH_TAGS", " http.route , ,url.path,http.path"}}));
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->path_tags, (std::vector<std::string>{"http.route", "url.path", "http.path"}));
  EXPECT_EQ(Load(EnvOf({}))->path_tags, std::vector<std::string>{});
}

TEST(SettingsTest, OtherAsNamesWhereTheMessageTextGoes) {
  EXPECT_EQ(Load(EnvOf({}))->other_as, OtherAs::kTag);
  EXPECT_EQ(Load(EnvOf({{"MIRABELT_OTHER_AS", "tag"}}))->other_as, OtherAs::kTag);
  EXPECT_EQ(Load(EnvOf({{"MIRABELT_OTHER_AS", "field"}}))->other_as, OtherAs::kField);
  EXPECT_EQ(Load(EnvOf({{"MIRABELT_OTHER_AS", "none"}}))->other_as, OtherAs::kNone);
}

TEST(SettingsTest, TheHttpPathsSettings) {
  platform::base::Result<Settings> defaults = Load(EnvOf({}));
  EXPECT_EQ(defaults->influx_url, "");
  EXPECT_EQ(defaults->influx_batch_points, 5000);
  EXPECT_EQ(defaults->influx_flush, std::chrono::seconds(1));
  platform::base::Result<Settings> set = Load(EnvOf({
      {"MIRABELT_INFLUX_URL", "http://influx:8086/write?db=traces"},
      {"MIRABELT_INFLUX_USER", "writer"},
      {"MIRABELT_INFLUX_PASSWORD", "s3cret"},
      {"MIRABELT_INFLUX_CA_FILE", "/etc/ca.pem"},
      {"MIRABELT_INFLUX_BATCH_POINTS", "100"},
      {"MIRABELT_INFLUX_FLUSH", "250ms"},
  }));
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->influx_url, "http://influx:8086/write?db=traces");
  EXPECT_EQ(set->influx_user, "writer");
  EXPECT_EQ(set->influx_password, "s3cret");
  EXPECT_EQ(set->influx_ca_file, "/etc/ca.pem");
  EXPECT_EQ(set->influx_batch_points, 100);
  EXPECT_EQ(set->influx_flush, std::chrono::milliseconds(250));
  // Settings that exclude each other: one line naming both, and no value (a token is secret).
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{{"MIRABELT_INFLUX_URL", "http://influx:8086/write?db=traces"},
        {"MIRABELT_INFLUX_SERVER", "influx:8089"}},
       "MIRABELT_INFLUX_URL and MIRABELT_INFLUX_SERVER are both set: set one of them"},
      {{{"MIRABELT_INFLUX_TOKEN", "t0ken"}, {"MIRABELT_INFLUX_USER", "writer"}},
       "MIRABELT_INFLUX_TOKEN and MIRABELT_INFLUX_USER are both set: set one of them"},
  };
  for (const Case& c : cases) {
    platform::base::Result<Settings> both = Load(EnvOf(c.env));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().text, c.error);
  }
}

// A bad URL: one line naming the variable, the form wanted, the value with any password as ***,
// and the cause.
TEST(SettingsTest, ABadInfluxUrlIsRefusedWithItsPasswordHidden) {
  const std::string form =
      "MIRABELT_INFLUX_URL: want an http or https URL whose path ends in /write or /api/v2/write, "
      "got ";
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"ftp://influx:8086/write", "\"ftp://influx:8086/write\""},
      {"http://influx:8086/query", "\"http://influx:8086/query\""},
      {"http://writer:s3cret@influx:8086/query", "\"http://writer:***@influx:8086/query\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    platform::base::Result<Settings> settings = Load(EnvOf({{"MIRABELT_INFLUX_URL", c.url}}));
    ASSERT_FALSE(settings) << c.url;
    EXPECT_EQ(settings.error().text.rfind(form + c.shown + " (", 0), 0u) << settings.error().text;
    EXPECT_EQ(settings.error().text.find("s3cret"), std::string::npos);
    EXPECT_EQ(settings.error().text.find('\n'), std::string::npos);
  }
}

TEST(SettingsTest, UdpMaxRateIsUnlimitedUnlessSet) {
  EXPECT_EQ(Load(EnvOf({}))->udp_max_rate, 0);
  EXPECT_EQ(Load(EnvOf({{"MIRABELT_UDP_MAX_RATE", "20000"}}))->udp_max_rate, 20000);
}

Environment EnvironmentOf(std::map<std::string, std::string> vars) {
  Environment env{.lookup = EnvOf(vars), .names = {}};
  for (const auto& [name, value] : vars) env.names.push_back(name);
  return env;
}

// Every refusal is found, in the order of the settings, then the command line's, then what the
// midnight job requires; a setting refused for its form is not named a second time as missing.
TEST(StartupCheckTest, ReportsEveryRefusalInOrder) {
  StartupCheck check = StartupCheck::Read(EnvironmentOf({
      {"MIRABELT_STOP_TIMEOUT", "30"},
      {"MIRABELT_BROKERS", "a:1,,b:2"},
      {"MIRABELT_MAIL_FROM", "Reports <r@x.example>"},
      {"MIRABELT_INFLUX_SERVER", "influx"},
      {"MIRABELT_MAIL_PASSWORD", "never-shown"},
  }));
  EXPECT_EQ(check.settings().brokers, Settings().brokers);  // a refused one keeps its default
  check.CheckCommandLine({.redis_server = "redis:0", .job = MidnightJob::kOn});
  EXPECT_THAT(
      check.refusals(),
      testing::ElementsAre(
          "MIRABELT_BROKERS: want a comma-separated list of host:port, got \"a:1,,b:2\" (item 2 "
          "is empty)",
          "MIRABELT_INFLUX_SERVER: want host:port, got \"influx\" (missing port in address)",
          "MIRABELT_MAIL_FROM: want a bare address (local-part@domain), got \"Reports "
          "<r@x.example>\"",
          "MIRABELT_STOP_TIMEOUT: want a duration such as 30s, 1m30s or 500ms, got \"30\"",
          "-redisServer: want host:port, got \"redis:0\" (port \"0\" out of range 1 to 65535)",
          "MIRABELT_MAIL_SERVER: want host or host:port (port 587 by default), got \"\" "
          "(required with -quartz)",
          "MIRABELT_DURATION_MAIL_TO: want comma-separated bare addresses (local-part@domain), "
          "got \"\" (required with -quartz)",
          "MIRABELT_COUNTER_MAIL_TO: want comma-separated bare addresses (local-part@domain), got "
          "\"\" (required with -quartz)"));
  for (const std::string& line : check.refusals()) {
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("never-shown")));
  }
}

TEST(StartupCheckTest, TheMidnightJobRequiresTheMailSettingsOnlyWhenOn) {
  const std::map<std::string, std::string> complete = {
      {"MIRABELT_MAIL_SERVER", "mail.example"},
      {"MIRABELT_MAIL_FROM", "reports@example.com"},
      {"MIRABELT_DURATION_MAIL_TO", "a@x.com"},
      {"MIRABELT_COUNTER_MAIL_TO", "a@x.com,b@y.com"},
  };
  for (const auto& job : {MidnightJob::kOff, MidnightJob::kOn}) {
    StartupCheck check = StartupCheck::Read(EnvironmentOf(complete));
    check.CheckCommandLine({.redis_server = "localhost:6379", .job = job});
    EXPECT_THAT(check.refusals(), testing::IsEmpty());
    StartupCheck bare = StartupCheck::Read(EnvironmentOf({}));
    bare.CheckCommandLine({.redis_server = "localhost:6379", .job = job});
    EXPECT_EQ(bare.refusals().size(), job == MidnightJob::kOn ? 4u : 0u);
  }
  // A set but empty value is as good as unset.
  std::map<std::string, std::string> no_sender = complete;
  no_sender["MIRABELT_MAIL_FROM"] = "";
  StartupCheck check = StartupCheck::Read(EnvironmentOf(no_sender));
  check.CheckCommandLine({.redis_server = "localhost:6379", .job = MidnightJob::kOn});
  EXPECT_THAT(check.refusals(),
              testing::ElementsAre("MIRABELT_MAIL_FROM: want a bare address (local-part@domain), "
                                   "got \"\" (required with -quartz)"));
}

// A MIRABELT_* name that no setting has is a warning with the nearest name, not a refusal.
TEST(StartupCheckTest, WarnsOfNamesThatAreNotSettings) {
  struct Case {
    std::string name;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"MIRABELT_BROKER", "MIRABELT_BROKER: not a setting; did you mean MIRABELT_BROKERS?"},
      {"MIRABELT_KAFKA_TOPICS",
       "MIRABELT_KAFKA_TOPICS: not a setting; did you mean MIRABELT_KAFKA_TOPIC?"},
      {"MIRABELT_INFLUX_SERVERS",
       "MIRABELT_INFLUX_SERVERS: not a setting; did you mean MIRABELT_INFLUX_SERVER?"},
      {"MIRABELT_BORKERS", "MIRABELT_BORKERS: not a setting; did you mean MIRABELT_BROKERS?"},
      {"MIRABELT_MAIL_SEVRER",
       "MIRABELT_MAIL_SEVRER: not a setting; did you mean MIRABELT_MAIL_SERVER?"},
      {"MIRABELT_DEBUG", "MIRABELT_DEBUG: not a setting"},  // nothing near it
      {"MIRABELT_", "MIRABELT_: not a setting"},
      {"MIRABELT_X\nY", "\"MIRABELT_X\\nY\": not a setting"},  // the line stays one line
      {"MIRABELT_PORT", ""},                                   // the unit's
      {"MIRABELT_BROKERS", ""},
      {"mirabelt_brokers", ""},  // not the service's prefix
      {"KAFKA_BROKERS", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartupCheck check = StartupCheck::Read(EnvironmentOf({{c.name, "localhost:9092"}}));
    EXPECT_THAT(check.refusals(), testing::IsEmpty());
    if (c.warning.empty()) {
      EXPECT_THAT(check.warnings(), testing::IsEmpty());
    } else {
      EXPECT_THAT(check.warnings(), testing::ElementsAre(c.warning));
    }
  }
}

// The real binary: each refusal one stamped line on standard error, then exit status 1 before
// anything starts (the service log is not even created); a warning alone lets the start go on.
TEST(SettingsTest, TheServiceReportsEveryBadSettingAndRefusesToStart) {
  const std::string readme = (testing_support::SourceDir() / "README.md").string();
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // after the logger's stamp
    int status;                      // 0: it starts, and a stop signal ends it
  };
  const std::string required = " (required with -quartz)";
  const Case cases[] = {
      {{{"MIRABELT_KAFKA_BUFFER_KB", "64MiB"}},
       {},
       {"MIRABELT_KAFKA_BUFFER_KB: want a whole number of KiB from 1 to 2097151, got \"64MiB\""},
       1},
      {{{"MIRABELT_INFLUX_SERVER", "localhost"}},
       {},
       {"MIRABELT_INFLUX_SERVER: want host:port, got \"localhost\" (missing port in address)"},
       1},
      {{{"MIRABELT_STOP_TIMEOUT", "30"}},
       {},
       {"MIRABELT_STOP_TIMEOUT: want a duration such as 30s, 1m30s or 500ms, got \"30\""},
       1},
      {{{"MIRABELT_KAFKA_GROUP", ""}, {"MIRABELT_KAFKA_TOPIC", ""}},
       {},
       {"MIRABELT_KAFKA_GROUP: want a consumer group name (not empty), got \"\"",
        "MIRABELT_KAFKA_TOPIC: want a Kafka topic name (1 to 249 of the characters A-Z a-z 0-9 . "
        "_ -, not . or ..), got \"\""},
       1},
      // The option is checked once parsed, whatever its default was.
      {{},
       {"-redisServer", "redis.internal"},
       {"-redisServer: want host:port, got \"redis.internal\" (missing port in address)"},
       1},
      {{{"MIRABELT_REDIS_SERVER", "redis.internal"}},
       {"-redisServer", "127.0.0.1:6379"},
       {"MIRABELT_REDIS_SERVER: want host:port, got \"redis.internal\" (missing port in address)"},
       1},
      {{{"MIRABELT_MAIL_TLS", "tls"}},
       {},
       {"MIRABELT_MAIL_TLS: want starttls or implicit, got \"tls\""},
       1},
      // The Redis TLS files are loaded at start; one that does not load stops it.
      {{{"MIRABELT_REDIS_CA_FILE", readme}},
       {},
       {"MIRABELT_REDIS_CA_FILE: want a readable PEM file holding at least one certificate, got " +
        platform::base::Quote(readme) + " (set MIRABELT_REDIS_TLS=on to use it)"},
       1},
      {{{"MIRABELT_REDIS_TLS", "on"}, {"MIRABELT_REDIS_CA_FILE", readme}},
       {},
       {"MIRABELT_REDIS_CA_FILE: want a readable PEM file holding at least one certificate, got " +
        platform::base::Quote(readme) + " (holds no PEM certificate)"},
       1},
      {{{"MIRABELT_REDIS_TLS", "on"}, {"MIRABELT_REDIS_CERT_FILE", readme}},
       {},
       {"MIRABELT_REDIS_KEY_FILE: want a readable unencrypted PEM private key, got \"\" (required "
        "with MIRABELT_REDIS_CERT_FILE)"},
       1},
      {{{"MIRABELT_REDIS_TLS", "on"},
        {"MIRABELT_REDIS_CERT_FILE", readme},
        {"MIRABELT_REDIS_KEY_FILE", readme}},
       {},
       {"MIRABELT_REDIS_CERT_FILE: want a readable PEM certificate chain, the client's first, "
        "got " +
        platform::base::Quote(readme) + " (holds no PEM certificate)"},
       1},
      // With the midnight job on, every missing mail setting is named.
      {{},
       {"-quartz"},
       {"MIRABELT_MAIL_SERVER: want host or host:port (port 587 by default), got \"\"" + required,
        "MIRABELT_MAIL_FROM: want a bare address (local-part@domain), got \"\"" + required,
        "MIRABELT_DURATION_MAIL_TO: want comma-separated bare addresses (local-part@domain), got "
        "\"\"" +
            required,
        "MIRABELT_COUNTER_MAIL_TO: want comma-separated bare addresses (local-part@domain), got "
        "\"\"" +
            required},
       1},
      // A warning first, then the refusals.
      {{{"MIRABELT_BROKER", "k:9092"}, {"MIRABELT_BROKERS", "a:1, b:2"}},
       {"-redisServer", "r:65536"},
       {"MIRABELT_BROKER: not a setting; did you mean MIRABELT_BROKERS?",
        "MIRABELT_BROKERS: want a comma-separated list of host:port, got \"a:1, b:2\" (item 2 \" "
        "b:2\" has a blank around it)",
        "-redisServer: want host:port, got \"r:65536\" (port \"65536\" out of range 1 to 65535)"},
       1},
      {{{"MIRABELT_KAFKA_TOPICS", "spans"}},
       {},
       {"MIRABELT_KAFKA_TOPICS: not a setting; did you mean MIRABELT_KAFKA_TOPIC?"},
       0},
  };
  testing_support::RefusingTcpPort no_broker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.back());
    testing_support::TempDir dir;
    std::vector<std::string> argv = {testing_support::MirabeltBinary().string(), "-port", "0",
                                     "-redisPassword", "never-shown"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = {{"MIRABELT_BROKERS", no_broker.address()}};
    for (const auto& [name, value] : c.env) env[name] = value;
    testing_support::Process service({.argv = argv,
                                      .env_set = env,
                                      .env_unset = {"MIRABELT_MAIL_SERVER", "MIRABELT_MAIL_FROM"},
                                      .cwd = dir.path()});
    if (c.status == 0) {
      // Started: the start line is in the service log; then the stop.
      ASSERT_TRUE(testing_support::Eventually([&] {
        return testing_support::ReadFile(dir.path() / "mirabelt.log").find("项目启动0") !=
               std::string::npos;
      }));
      service.Signal(SIGTERM);
    }
    EXPECT_EQ(service.Wait(), c.status);
    const std::string error = service.Stderr();
    std::vector<std::string> lines;
    for (size_t at = 0; at < error.size();) {
      const size_t end = error.find('\n', at);
      ASSERT_NE(end, std::string::npos) << error;
      const std::string line = error.substr(at, end - at);
      ASSERT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)")))
          << line;
      lines.push_back(line.substr(20));
      at = end + 1;
    }
    if (c.status == 0) lines.resize(std::min(lines.size(), c.lines.size()));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(error.find("never-shown"), std::string::npos) << error;
    if (c.status != 0) {
      EXPECT_EQ(service.Stdout(), "");
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "mirabelt.log"));
    }
  }
}

}  // namespace
}  // namespace conf
