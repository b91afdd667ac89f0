// Each secret set to a distinctive value, then everything the service shows is searched for it:
// standard output and error, mirabelt.log and a /metrics scrape, across good runs, refused
// logins, a refused start and the usage listing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/base/base64.hpp"
#include "redis_server.hpp"
#include "report_service.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"

namespace testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kRedisUser[] = "reporter";
constexpr char kRedisSecret[] = "RedisSecret-q7Zt9w";
constexpr char kRedisOptionSecret[] = "RedisOption-b3Kp8v";
constexpr char kWrongRedisSecret[] = "RedisWrong-x2Lm5c";
constexpr char kMailSecret[] = "MailSecret-4kXw2r";
constexpr char kWrongMailSecret[] = "MailWrong-8hTn3s";

// Every form in which a secret could leak: as it is, and base64 as AUTH PLAIN and LOGIN send it.
std::vector<std::string> Forms(const std::string& user, const std::string& secret) {
  return {secret, platform::base::Base64Encode(secret),
          platform::base::Base64Encode(std::string(1, '\0') + user + '\0' + secret)};
}

// The service with its admin listener, listening once constructed, until destroyed; then
// everything it showed. Every setting comes from `env`, the Redis address included.
class Instance {
 public:
  Instance(std::vector<std::string> args, std::map<std::string, std::string> env)
      : service_(Options(std::move(args), std::move(env))) {}

  Process& process() { return service_.process(); }

  std::string Report(const std::string& path) {
    return Exchange(service_.port(), HttpRequest("GET", path, {"day: 20190102"}));
  }
  std::string Scrape() { return Exchange(service_.admin_port(), HttpRequest("GET", "/metrics")); }

  // Ends the service and returns its output, its log and what was scraped. SIGKILL loses
  // nothing: the service writes its lines unbuffered; and a graceful stop would only wait for
  // the absent Kafka broker.
  std::string Everything(const std::string& scraped) {
    process().Kill();
    return "stdout:\n" + process().Stdout() + "\nstderr:\n" + process().Stderr() + "\nlog:\n" +
           ReadFile(service_.dir() / "mirabelt.log") + "\nmetrics:\n" + scraped;
  }

 private:
  static ReportServiceOptions Options(std::vector<std::string> args,
                                      std::map<std::string, std::string> env) {
    env["MIRABELT_ADMIN_ADDR"] = "127.0.0.1:0";
    return {.args = std::move(args), .env = std::move(env)};
  }

  ReportService service_;
};

class SecretsTest : public ::testing::Test {
 protected:
  SecretsTest()
      : redis_({.acl_users = {{kRedisUser, "on", std::string(">") + kRedisSecret,
                               std::string(">") + kRedisOptionSecret, "~*", "+@all"}},
                .tls = true}),
        smtp_({.password = kMailSecret}) {
    SeedReports(redis_);
  }

  std::map<std::string, std::string> Env(const std::string& redis_secret,
                                         const std::string& mail_secret) {
    return {{"MIRABELT_REDIS_SERVER", "localhost:" + std::to_string(redis_.tls_port())},
            {"MIRABELT_REDIS_USER", kRedisUser},
            {"MIRABELT_REDIS_PASSWORD", redis_secret},
            {"MIRABELT_REDIS_TLS", "on"},
            {"MIRABELT_REDIS_CA_FILE", redis_.certificates().ca_file.string()},
            {"MIRABELT_MAIL_SERVER", "127.0.0.1:" + std::to_string(smtp_.port())},
            {"MIRABELT_MAIL_USER", smtp_.user()},
            {"MIRABELT_MAIL_PASSWORD", mail_secret},
            {"MIRABELT_MAIL_FROM", smtp_.user()},
            {"MIRABELT_MAIL_CA_FILE", smtp_.ca_file()},
            {"MIRABELT_DURATION_MAIL_TO", kDurationTo},
            {"MIRABELT_COUNTER_MAIL_TO", kCounterTo}};
  }

  void ExpectNoSecret(const std::string& shown) {
    for (const auto& [user, secret] :
         std::vector<std::pair<std::string, std::string>>{{kRedisUser, kRedisSecret},
                                                          {kRedisUser, kRedisOptionSecret},
                                                          {kRedisUser, kWrongRedisSecret},
                                                          {smtp_.user(), kMailSecret},
                                                          {smtp_.user(), kWrongMailSecret}}) {
      for (const std::string& form : Forms(user, secret)) {
        EXPECT_THAT(shown, Not(HasSubstr(form))) << secret;
      }
    }
  }

  RedisServer redis_;
  SmtpServer smtp_;
};

TEST_F(SecretsTest, GoodRunsShowNoSecret) {
  Instance service({}, Env(kRedisSecret, kMailSecret));
  EXPECT_THAT(service.Report("/duration"), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(service.Report("/counter"), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(smtp_.WaitForMessages(2).size(), 2u);
  const std::string scraped = service.Scrape();
  EXPECT_THAT(scraped, HasSubstr("mirabelt_reports_total"));
  ExpectNoSecret(service.Everything(scraped));
}

// The option wins over the variable, and shows no more than the variable does.
TEST_F(SecretsTest, PasswordOptionShowsNoSecret) {
  Instance service({"-redisPassword", kRedisOptionSecret}, Env(kWrongRedisSecret, kMailSecret));
  EXPECT_THAT(service.Report("/counter"), StartsWith("HTTP/1.1 200 OK"));
  ExpectNoSecret(service.Everything(service.Scrape()));
}

TEST_F(SecretsTest, RefusedLoginsShowNoSecret) {
  for (const auto& [redis_secret, mail_secret] : std::vector<std::pair<std::string, std::string>>{
           {kWrongRedisSecret, kMailSecret}, {kRedisSecret, kWrongMailSecret}}) {
    Instance service({}, Env(redis_secret, mail_secret));
    EXPECT_EQ(service.Report("/counter"), "");
    ASSERT_TRUE(service.process().WaitForStderr("http: panic serving"));
    const std::string shown = service.Everything(service.Scrape());
    EXPECT_THAT(shown, HasSubstr(redis_secret == kWrongRedisSecret ? "WRONGPASS" : "535"));
    ExpectNoSecret(shown);
  }
}

TEST_F(SecretsTest, RefusedStartAndUsageShowNoSecret) {
  std::map<std::string, std::string> bad = Env(kRedisSecret, kMailSecret);
  bad["MIRABELT_REDIS_TLS"] = "maybe";
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{}, bad},
           {{"-redisPassword", kRedisOptionSecret, "-h"}, Env(kRedisSecret, kMailSecret)}}) {
    TempDir dir;
    std::vector<std::string> argv = {MirabeltBinary().string(), "-port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process service({.argv = argv, .env_set = env, .cwd = dir.path()});
    EXPECT_TRUE(service.Wait().has_value());
    const std::string shown =
        service.Stdout() + service.Stderr() + ReadFile(dir.path() / "mirabelt.log");
    // The refusal, or the option in the listing.
    EXPECT_THAT(shown, ::testing::ContainsRegex("[Rr][Ee][Dd][Ii][Ss]"));
    ExpectNoSecret(shown);
  }
}

}  // namespace
}  // namespace testing_support
