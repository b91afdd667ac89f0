#include "service/conf/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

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

// A setting the service cannot use stops it at once, saying which and why, instead of leaving
// it up without a consumer.
TEST(SettingsTest, TheServiceRefusesToStartWithABadSetting) {
  testing_support::TempDir dir;
  testing_support::Process service({
      .argv = {testing_support::MirabeltBinary().string(), "-port", "0"},
      .env_set = {{"MIRABELT_KAFKA_BUFFER_KB", "64MiB"}},
      .cwd = dir.path(),
  });
  EXPECT_EQ(service.Wait(), 1);
  // One fatal line, stamped like every standard log line.
  const std::string error = service.Stderr();
  EXPECT_TRUE(error.ends_with(
      " MIRABELT_KAFKA_BUFFER_KB: want a whole number of KiB from 1 to 2097151, got \"64MiB\"\n"))
      << error;
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  EXPECT_EQ(service.Stdout(), "");
}

}  // namespace
}  // namespace conf
