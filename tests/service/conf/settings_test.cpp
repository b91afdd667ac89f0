#include "service/conf/settings.hpp"

#include <gtest/gtest.h>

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

EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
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
    if (c.value) vars["MIRABELT_KAFKA_BUFFER_KB"] = *c.value;
    platform::base::Result<Settings> settings = Load(EnvOf(vars));
    if (c.kbytes) {
      ASSERT_TRUE(settings) << settings.error().text;
      EXPECT_EQ(settings->kafka_partition_buffer_kbytes, *c.kbytes);
    } else {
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
// names the variable, the form and the value.
TEST(SettingsTest, EachSettingThatIsSetIsCheckedForItsForm) {
  struct Case {
    std::string variable, value;
    std::string form;  // empty: taken
  };
  const std::string address = "host:port";
  const std::string brokers = "a comma-separated list of host:port";
  const std::string duration = "a duration such as 30s, 1m30s or 500ms";
  const std::string workers = "a whole number from 1 to 1024";
  const std::string path_tags = "a comma-separated list of at most 16 ASCII tag names";
  const Case cases[] = {
      {"MIRABELT_BROKERS", "k1:9092,k2:9092", ""},
      {"MIRABELT_BROKERS", " k1:9092 , [::1]:9093 ", ""},
      {"MIRABELT_BROKERS", "", ""},  // no broker: the consumer says so and the service runs on
      {"MIRABELT_BROKERS", "k1:9092,k2", brokers},
      {"MIRABELT_BROKERS", "k1:9092;k2:9092", brokers},
      {"MIRABELT_BROKERS", "k1:0", brokers},
      {"MIRABELT_INFLUX_SERVER", "influx:8089", ""},
      {"MIRABELT_INFLUX_SERVER", "[::1]:8089", ""},
      {"MIRABELT_INFLUX_SERVER", "influx", address},
      {"MIRABELT_INFLUX_SERVER", "influx:", address},
      {"MIRABELT_INFLUX_SERVER", "influx:65536", address},
      {"MIRABELT_INFLUX_SERVER", "::1:8089", address},
      {"MIRABELT_REDIS_SERVER", "redis.internal:6380", ""},
      {"MIRABELT_REDIS_SERVER", ":6379", ""},
      {"MIRABELT_REDIS_SERVER", "redis.internal", address},
      {"MIRABELT_REDIS_SERVER", "redis.internal:0", address},
      {"MIRABELT_REDIS_SERVER", "", address},
      {"MIRABELT_ADMIN_ADDR", "127.0.0.1:9191", ""},
      {"MIRABELT_ADMIN_ADDR", ":9191", ""},
      {"MIRABELT_ADMIN_ADDR", "127.0.0.1:0", ""},  // a listener may take any free port
      {"MIRABELT_ADMIN_ADDR", "", ""},             // no admin listener
      {"MIRABELT_ADMIN_ADDR", "9191", address},
      {"MIRABELT_ADMIN_ADDR", "127.0.0.1:99999", address},
      {"MIRABELT_STOP_TIMEOUT", "30s", ""},
      {"MIRABELT_STOP_TIMEOUT", "1m30s", ""},
      {"MIRABELT_STOP_TIMEOUT", "1.5s", ""},
      {"MIRABELT_STOP_TIMEOUT", "0", ""},
      {"MIRABELT_STOP_TIMEOUT", "30", duration},
      {"MIRABELT_STOP_TIMEOUT", "-5s", duration},
      {"MIRABELT_STOP_TIMEOUT", "30 s", duration},
      {"MIRABELT_STOP_TIMEOUT", "", duration},
      {"MIRABELT_REPORT_WORKERS", "1", ""},
      {"MIRABELT_REPORT_WORKERS", "1024", ""},
      {"MIRABELT_REPORT_WORKERS", "0", workers},
      {"MIRABELT_REPORT_WORKERS", "1025", workers},
      {"MIRABELT_REPORT_WORKERS", "8 ", workers},
      {"MIRABELT_REPORT_WORKERS", "", workers},
      {"MIRABELT_PATH_TAGS", "http.path,http.route, url.path ,http.target", ""},
      {"MIRABELT_PATH_TAGS", "", ""},  // no path tags: the path rule as without the setting
      {"MIRABELT_PATH_TAGS", "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q", path_tags},
      {"MIRABELT_PATH_TAGS", "http.path,\xC3\xA9", path_tags},
      // The value is quoted, so that the line stays one line whatever it holds.
      {"MIRABELT_REDIS_SERVER", "redis:63\n79", address},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    platform::base::Result<Settings> settings = Load(EnvOf({{c.variable, c.value}}));
    if (c.form.empty()) {
      EXPECT_TRUE(settings) << settings.error().text;
    } else {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().text,
                c.variable + ": want " + c.form + ", got " + platform::base::Quote(c.value));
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
      {{{"MIRABELT_BROKERS", "k1:9092, k2:9093"},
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

TEST(SettingsTest, PathTagsAreTheListedNamesInOrder) {
  platform::base::Result<Settings> settings =
      Load(EnvOf({{"MIRABELT_PATH_TAGS", " http.route , ,url.path,http.path"}}));
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->path_tags, (std::vector<std::string>{"http.route", "url.path", "http.path"}));
  EXPECT_EQ(Load(EnvOf({}))->path_tags, std::vector<std::string>{});
}

// A setting the service cannot use stops it before anything starts (the service log is not
// even created), with exit status 1 and one line that says which and why.
TEST(SettingsTest, TheServiceRefusesToStartWithABadSetting) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string line;  // after the logger's stamp
  };
  const Case cases[] = {
      {{{"MIRABELT_KAFKA_BUFFER_KB", "64MiB"}},
       {},
       "MIRABELT_KAFKA_BUFFER_KB: want a whole number of KiB from 1 to 2097151, got \"64MiB\""},
      {{{"MIRABELT_INFLUX_SERVER", "localhost"}},
       {},
       "MIRABELT_INFLUX_SERVER: want host:port, got \"localhost\""},
      {{{"MIRABELT_STOP_TIMEOUT", "30"}},
       {},
       "MIRABELT_STOP_TIMEOUT: want a duration such as 30s, 1m30s or 500ms, got \"30\""},
      // The option is checked once parsed, whatever its default was.
      {{},
       {"-redisServer", "redis.internal"},
       "-redisServer: want host:port, got \"redis.internal\""},
      {{{"MIRABELT_REDIS_SERVER", "redis.internal"}},
       {"-redisServer", "127.0.0.1:6379"},
       "MIRABELT_REDIS_SERVER: want host:port, got \"redis.internal\""},
      // With the midnight job on, the mail settings must be complete.
      {{},
       {"-quartz"},
       "MIRABELT_MAIL_SERVER: want host or host:port (port 587 by default), got \"\" "
       "(required with -quartz)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing_support::TempDir dir;
    std::vector<std::string> argv = {testing_support::MirabeltBinary().string(), "-port", "0",
                                     "-redisPassword", "never-shown"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing_support::Process service({.argv = argv,
                                      .env_set = c.env,
                                      .env_unset = {"MIRABELT_MAIL_SERVER", "MIRABELT_MAIL_FROM"},
                                      .cwd = dir.path()});
    EXPECT_EQ(service.Wait(), 1);
    const std::string error = service.Stderr();
    EXPECT_TRUE(std::regex_match(error, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)")))
        << error;
    EXPECT_TRUE(error.ends_with(" " + c.line + "\n")) << error;
    EXPECT_EQ(error.find("never-shown"), std::string::npos) << error;
    EXPECT_EQ(service.Stdout(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "mirabelt.log"));
  }
}

}  // namespace
}  // namespace conf
