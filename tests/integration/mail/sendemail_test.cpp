#include "service/util/sendemail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/fault/fault.hpp"
#include "service/conf/settings.hpp"
#include "smtp_peers.hpp"

namespace util {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::SmtpServer;

constexpr const char* kPassword = "pw-Secret1";

Mailer MailerFor(const SmtpServer& server, const std::string& password = kPassword) {
  conf::Settings settings;
  settings.mail_server = "localhost:" + std::to_string(server.port());
  settings.mail_user = server.user();
  settings.mail_password = password;
  settings.mail_from = "reports@example.com";
  settings.mail_ca_file = server.ca_file();
  auto mailer = Mailer::Create(settings);
  if (!mailer) throw std::runtime_error(mailer.error().text);
  return std::move(*mailer);
}

TEST(SendEmailTest, DeliversThroughTheDeploymentServer) {
  SmtpServer server({.password = kPassword});
  const Mailer mailer = MailerFor(server);
  SendEmail(mailer, "接口调用量20190102", "系统名称 : order-service\n", {"a@x.com", "b@y.com"});
  const auto mails = server.WaitForMessages(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "接口调用量20190102");
  EXPECT_EQ(mails[0].body, "系统名称 : order-service\n");
  EXPECT_EQ(mails[0].mail_from, "reports@example.com");
  EXPECT_EQ(mails[0].rcpt_tos, (std::vector<std::string>{"a@x.com", "b@y.com"}));
  EXPECT_TRUE(mails[0].tls);
}

struct FaultCase {
  std::string name;
  std::vector<std::string> certificate_names;
  std::string password;
  std::vector<std::string> receivers;
  std::string want;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SendEmailFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(SendEmailFaultTest, RaisesWithTheCause) {
  SmtpServer server({.certificate_names = GetParam().certificate_names, .password = kPassword});
  const Mailer mailer = MailerFor(server, GetParam().password);
  try {
    SendEmail(mailer, "t", "b", GetParam().receivers);
    FAIL() << "SendEmail returned";
  } catch (const std::runtime_error& fault) {
    EXPECT_THAT(fault.what(), HasSubstr(GetParam().want));
    EXPECT_THAT(fault.what(), Not(HasSubstr(GetParam().password)));
  }
  EXPECT_TRUE(server.WaitForMessages(0, std::chrono::milliseconds(0)).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendEmailFaultTest,
    testing::Values(FaultCase{"WrongPassword", {"localhost"}, "wrong-Secret2", {"a@x.com"}, "535"},
                    FaultCase{"CertificateForAnotherName",
                              {"other.example"},
                              kPassword,
                              {"a@x.com"},
                              "TLS handshake"},
                    // RFC 5321 servers refuse DATA without a recipient.
                    FaultCase{"NoRecipients", {"localhost"}, kPassword, {}, "DATA refused: 503"}),
    [](const auto& info) { return info.param.name; });

TEST(SendEmailTest, CallsFromSeveralThreadsEachDeliver) {
  SmtpServer server({.password = kPassword});
  const Mailer mailer = MailerFor(server);
  constexpr int kSenders = 3;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(platform::fault::StartThread("mail " + std::to_string(i), [&mailer, i] {
      SendEmail(mailer, "report " + std::to_string(i), "body " + std::to_string(i), {"a@x.com"});
    }));
  }
  for (auto& sender : senders) sender.join();
  const auto mails = server.WaitForMessages(kSenders);
  ASSERT_EQ(mails.size(), static_cast<size_t>(kSenders));
  std::vector<std::string> subjects;
  for (const auto& mail : mails) subjects.push_back(mail.subject);
  EXPECT_THAT(subjects, testing::UnorderedElementsAre("report 0", "report 1", "report 2"));
}

}  // namespace
}  // namespace util
