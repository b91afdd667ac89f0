// The real binary against a secured redis-server: an ACL user that may run the three reading
// commands and nothing else, over plain TCP and over TLS from the first byte, and the failure
// lines of a wrong CA and a wrong user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "redis_server.hpp"
#include "report_service.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"
#include "test_certificates.hpp"

namespace testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kOk[] = "HTTP/1.1 200 OK\r\n";
constexpr char kUser[] = "reporter";
constexpr char kPassword[] = "acl-Pass-7f3e";

// The least privilege of a reporting user: the three commands, on the statistics keys.
const std::vector<std::string> kReporter = {
    kUser,   "on",    std::string(">") + kPassword, "resetkeys", "~duration*", "~counter*",
    "-@all", "+scan", "+zrevrangebyscore",          "+zrevrange"};

enum class Transport { kPlain, kTls };

// A report's sections ("\n系统名称 : ..." each), sorted: their order is the server's scan order,
// which a rehash between two scans may change.
std::vector<std::string> Sections(const std::string& body) {
  std::vector<std::string> out;
  for (size_t at = 0; at < body.size();) {
    size_t next = body.find("\n\n", at + 1);
    if (next == std::string::npos) next = body.size();
    out.push_back(body.substr(at, next - at + (next < body.size() ? 1 : 0)));
    at = next + (next < body.size() ? 1 : 0);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Secured {
  std::string address;
  std::map<std::string, std::string> env;
};

Secured Reach(const RedisServer& redis, Transport transport, const std::string& user,
              const std::string& ca_file) {
  Secured out;
  out.env = {{"MIRABELT_REDIS_USER", user}, {"MIRABELT_REDIS_PASSWORD", kPassword}};
  if (transport == Transport::kPlain) {
    out.address = redis.address();
    return out;
  }
  out.address = "localhost:" + std::to_string(redis.tls_port());
  out.env["MIRABELT_REDIS_TLS"] = "on";
  out.env["MIRABELT_REDIS_CA_FILE"] = ca_file;
  return out;
}

class SecuredRedisTest : public ::testing::TestWithParam<Transport> {
 protected:
  SecuredRedisTest() : redis_({.acl_users = {kReporter}, .tls = true}) { SeedReports(redis_); }

  size_t MailCount() { return smtp_.WaitForMessages(0, std::chrono::milliseconds(0)).size(); }

  RedisServer redis_;
  SmtpServer smtp_;
};

// Any other command would be refused (NOPERM) and fail the report, and would show in ACL LOG.
TEST_P(SecuredRedisTest, ReportsRunAsTheReadOnlyUser) {
  const Secured reach = Reach(redis_, GetParam(), kUser, redis_.certificates().ca_file.string());
  ReportService service({.redis_address = reach.address, .smtp = &smtp_, .env = reach.env});
  const std::string duration_body = WorkedExampleBody(redis_);
  EXPECT_THAT(Exchange(service.port(), HttpRequest("GET", "/duration", {"day: 20190102"})),
              StartsWith(kOk))
      << service.process().Stdout();
  EXPECT_THAT(Exchange(service.port(), HttpRequest("GET", "/counter", {"day: 20190102"})),
              StartsWith(kOk))
      << service.process().Stdout();
  const std::vector<ReceivedMail> mails = smtp_.WaitForMessages(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(Sections(mails[0].body), Sections(duration_body));
  EXPECT_EQ(Sections(mails[0].body).size(), 2u);
  EXPECT_EQ(mails[1].body, kCounterExampleBody);
  EXPECT_EQ(redis_.Command({"ACL", "LOG"}).elements.size(), 0u);
  // The seed's one fractional score has its line; no Redis command failed.
  EXPECT_THAT(service.process().Stdout(), Not(HasSubstr("NOPERM")));
  EXPECT_THAT(service.process().Stdout(), Not(HasSubstr("Scan")));
  EXPECT_THAT(service.process().Stdout(), Not(HasSubstr("获取出错了")));
}

// Each failure prints the reader's line with the cause, and nothing is mailed.
TEST_P(SecuredRedisTest, WrongCaOrWrongUserGivesTheFailureLine) {
  TempDir other;
  const std::string other_ca = MakeTestCertificates(other.path(), {"localhost"}).ca_file.string();
  std::string user = kUser;
  std::string want;
  if (GetParam() == Transport::kTls) {
    want = "Scan 扫描key出错dial tcp localhost:" + std::to_string(redis_.tls_port()) +
           ": TLS handshake: certificate verify failed (self-signed certificate in certificate "
           "chain)";
  } else {
    user = "nobody";
    want = "Scan 扫描key出错WRONGPASS invalid username-password pair or user is disabled.";
  }
  const Secured reach = Reach(redis_, GetParam(), user, other_ca);
  ReportService service({.redis_address = reach.address, .smtp = &smtp_, .env = reach.env});
  EXPECT_EQ(Exchange(service.port(), HttpRequest("GET", "/duration", {"day: 20190102"})), "");
  EXPECT_TRUE(service.process().WaitForStdout("Scan 扫描key出错"));
  EXPECT_TRUE(service.process().WaitForStderr("http: panic serving"));
  EXPECT_EQ(service.process().Stdout(), want);
  // The mail would have gone before the answer: the closed connection came after the run.
  EXPECT_EQ(MailCount(), 0u);
}

// tls-auth-clients yes: the client certificate and key from the settings are presented.
TEST(MutualTlsRedisTest, ReportsRunWithTheClientCertificate) {
  RedisServer redis({.tls = true, .tls_auth_clients = true});
  SeedReports(redis);
  SmtpServer smtp;
  const ClientCertificate client =
      MakeClientCertificate(redis.dir(), redis.certificates(), "mirabelt");
  ReportService service({.redis_address = "localhost:" + std::to_string(redis.tls_port()),
                         .smtp = &smtp,
                         .env = {{"MIRABELT_REDIS_TLS", "on"},
                                 {"MIRABELT_REDIS_CA_FILE", redis.certificates().ca_file.string()},
                                 {"MIRABELT_REDIS_CERT_FILE", client.cert_file.string()},
                                 {"MIRABELT_REDIS_KEY_FILE", client.key_file.string()}}});
  EXPECT_THAT(Exchange(service.port(), HttpRequest("GET", "/counter", {"day: 20190102"})),
              StartsWith(kOk))
      << service.process().Stdout();
  const std::vector<ReceivedMail> mails = smtp.WaitForMessages(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].body, kCounterExampleBody);
}

INSTANTIATE_TEST_SUITE_P(Redis, SecuredRedisTest,
                         ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& info) {
                           return info.param == Transport::kPlain ? "Plain" : "Tls";
                         });

}  // namespace
}  // namespace testing_support
