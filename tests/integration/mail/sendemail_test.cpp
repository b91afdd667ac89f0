/*
 * Sends mails with SendEmail to a test SMTP server on localhost and checks what arrives there, or
 * which fault is raised. A delivering test turns the server's port, user and CA file into
 * settings, builds a Mailer from them, sends, and then waits for the received mails. Two
 * parameterised suites cover the edges: one for what Mailer::Create accepts or refuses, the other
 * for faults that come only once a mail is sent. Both also check that the failure text doesn't
 * hold the password.
 */
#include "service/util/sendemail.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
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

// Serves as the server's password and the client's, and also as the text that error messages must
// not contain.
constexpr const char* kPassword = "pw-Secret1";

// Complete mail settings for `server`.
conf::Settings SettingsFor(const SmtpServer& server, const std::string& password = kPassword) {
  conf::Settings settings;
  // The host is given by name because the TLS handshake checks the certificate against it: a
  // certificate for other.example fails in the fault cases below.
  settings.mail_server = "localhost:" + std::to_string(server.port());
  settings.mail_user = server.user();
  settings.mail_password = password;
  settings.mail_from = "reports@example.com";
  // The test server's certificate comes from its own CA, so the client needs this file to trust
  // it.
  settings.mail_ca_file = server.ca_file();
  // The two recipient lists differ, so a mail sent to the wrong one shows up in its recipients.
  settings.duration_mail_to = {"a@x.com"};
  settings.counter_mail_to = {"a@x.com", "b@y.com"};
  return settings;
}

// Turns a refusal by Create into an exception with the same text, so a test with bad settings
// fails with the reason and doesn't go on to use a missing Mailer.
Mailer MailerOf(const conf::Settings& settings) {
  auto mailer = Mailer::Create(settings);
  if (!mailer) throw std::runtime_error(mailer.error().text);
  // The explicit move is needed: `*mailer` refers into the local result, so the return would
  // otherwise copy.
  return std::move(*mailer);
}

// Sender and recipients are compared as the server received them, so this also proves that
// SendEmail used the two-address list it was given.
TEST(SendEmailTest, DeliversThroughTheDeploymentServer) {
  SmtpServer server({.password = kPassword});
  const Mailer mailer = MailerOf(SettingsFor(server));
  SendEmail(mailer, "接口调用量20190102", "系统名称 : order-service\n", mailer.counter_mail_to());
  const auto mails = server.WaitForMessages(1);
  // ASSERT ends the test on a wrong count, as mails[0] below would otherwise read past an empty
  // list.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "接口调用量20190102");
  EXPECT_EQ(mails[0].body, "系统名称 : order-service\n");
  EXPECT_EQ(mails[0].mail_from, "reports@example.com");
  EXPECT_EQ(mails[0].rcpt_tos, (std::vector<std::string>{"a@x.com", "b@y.com"}));
  EXPECT_TRUE(mails[0].tls);
}

// MIRABELT_MAIL_TLS=implicit: TLS from the first byte, to port 465 unless the server names one.
TEST(SendEmailTest, ImplicitTlsDeliversAndDefaultsToPort465) {
  SmtpServer server({.tls = testing_support::SmtpTls::kImplicit, .password = kPassword});
  conf::Settings settings = SettingsFor(server);
  // Must match the server's mode set above, since with implicit TLS neither side speaks plain SMTP
  // first.
  settings.mail_tls = conf::MailTls::kImplicit;
  const Mailer mailer = MailerOf(settings);
  SendEmail(mailer, "接口调用量20190102", "系统名称 : order-service\n", mailer.counter_mail_to());
  const auto mails = server.WaitForMessages(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].tls);
  EXPECT_EQ(mails[0].body, "系统名称 : order-service\n");

  // Nothing is sent from here on; only the address that the Mailer settled on is read. The name
  // has no port, so the TLS mode supplies it: 465 for implicit TLS, 587 for STARTTLS.
  settings.mail_server = "smtp.example.com";
  EXPECT_EQ(MailerOf(settings).server(), "smtp.example.com:465");
  settings.mail_tls = conf::MailTls::kStartTls;
  EXPECT_EQ(MailerOf(settings).server(), "smtp.example.com:587");
}

// E6 8E is the start of a three-byte UTF-8 character whose last byte is absent, as happens when
// text is cut by bytes.
TEST(SendEmailTest, DayThatIsNotUtf8StillGivesAReadableSubject) {
  SmtpServer server({.password = kPassword});
  const Mailer mailer = MailerOf(SettingsFor(server));
  // The subject is split into two literals because a hex escape takes in every hex digit that
  // follows: joined, \x8E2019 would be one escape.
  SendEmail(mailer,
            "接口调用量\xE6\x8E"
            "2019",
            "b\n", mailer.duration_mail_to());
  const auto mails = server.WaitForMessages(1);
  ASSERT_EQ(mails.size(), 1u);
  // The server decodes the encoded word; the broken character comes out as a replacement.
  EXPECT_EQ(mails[0].subject, "接口调用量\uFFFD2019");
  // The raw header shows that the broken bytes are sent on unchanged as =E6=8E. The digits 2019
  // need no encoding and follow directly.
  EXPECT_THAT(mails[0].raw, HasSubstr("Subject: =?UTF-8?q?=E6=8E=A5=E5=8F=A3=E8=B0=83=E7=94=A8="
                                      "E9=87=8F=E6=8E2019?=\r\n"));
}

using Change = std::function<void(conf::Settings&)>;

// The settings' forms are the start-up check's (settings_test); Create builds from checked
// settings and loads the trust roots, whose file may still fail it.
struct SettingsCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits or underscores.
  std::string name;
  // Applied to complete settings just before Create, so a case states only what differs.
  Change change;
  std::string want;  // the one line Create fails with; empty: it succeeds
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SettingsCase. Without it, failures would print the struct's raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class MailerCreateTest : public testing::TestWithParam<SettingsCase> {};

// No server runs here: success with the made-up host mail.example shows that Create doesn't need
// to reach it.
TEST_P(MailerCreateTest, BuildsFromCheckedSettings) {
  conf::Settings settings;
  settings.mail_server = "mail.example";
  settings.mail_user = "reports@example.com";
  settings.mail_password = kPassword;
  settings.mail_from = "reports@example.com";
  settings.duration_mail_to = {"a@x.com"};
  settings.counter_mail_to = {"a@x.com", "b@y.com"};
  GetParam().change(settings);
  const auto mailer = Mailer::Create(settings);
  if (GetParam().want.empty()) {
    // The streamed error() is evaluated only if the expectation fails, so it isn't read from a
    // successful result.
    EXPECT_TRUE(mailer) << mailer.error().text;
    return;
  }
  ASSERT_FALSE(mailer);
  EXPECT_EQ(mailer.error().text, GetParam().want);
  EXPECT_THAT(mailer.error().text, Not(HasSubstr(kPassword)));
}

// Common start of both CA file messages; each case adds the path it got and the reason.
const std::string kCaForm =
    "MIRABELT_MAIL_CA_FILE: want a readable PEM file holding at least one certificate";

INSTANTIATE_TEST_SUITE_P(
    Cases, MailerCreateTest,
    testing::Values(
        SettingsCase{"Complete", [](conf::Settings&) {}, ""},
        SettingsCase{"ServerWithPort", [](conf::Settings& s) { s.mail_server = "mail.example:25"; },
                     ""},
        SettingsCase{"ServerIpv6", [](conf::Settings& s) { s.mail_server = "[::1]:2525"; }, ""},
        SettingsCase{"NothingSet",
                     [](conf::Settings& s) {
                       // Create accepts these empty settings. SendEmail names the missing one
                       // later, as the NoRecipients, NoServer and NoSender cases show.
                       s.mail_server.clear();
                       s.mail_from.clear();
                       s.duration_mail_to.clear();
                       s.counter_mail_to.clear();
                     },
                     ""},
        // Settings that did not pass the check still give the check's line, not a crash.
        SettingsCase{"ServerPortZero", [](conf::Settings& s) { s.mail_server = "mail.example:0"; },
                     "MIRABELT_MAIL_SERVER: want host or host:port (port 587 by default), got "
                     "\"mail.example:0\" (port \"0\" out of range 1 to 65535)"},
        SettingsCase{"CaFileMissing",
                     [](conf::Settings& s) { s.mail_ca_file = "/nonexistent/ca.pem"; },
                     kCaForm + ", got \"/nonexistent/ca.pem\" (no such file or directory)"},
        SettingsCase{"CaFileWithoutCertificate",
                     [](conf::Settings& s) { s.mail_ca_file = "/dev/null"; },
                     kCaForm + ", got \"/dev/null\" (holds no PEM certificate)"}),
    [](const auto& info) { return info.param.name; });

struct FaultCase {
  std::string name;
  // Names the server's certificate is issued for; the client connects to localhost, so leaving
  // that out breaks the handshake.
  std::vector<std::string> certificate_names;
  Change change;
  // Only a part of the fault's text, unlike SettingsCase::want, which is compared whole.
  std::string want;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SendEmailFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(SendEmailFaultTest, RaisesWithTheCause) {
  SmtpServer server({.certificate_names = GetParam().certificate_names, .password = kPassword});
  conf::Settings settings = SettingsFor(server);
  // Changes the client's settings only. The server keeps kPassword, which is how WrongPassword
  // gets its mismatch.
  GetParam().change(settings);
  // Built outside the try block, so an error from Create can't pass for the fault expected from
  // SendEmail.
  const Mailer mailer = MailerOf(settings);
  try {
    SendEmail(mailer, "t", "b", mailer.counter_mail_to());
    FAIL() << "SendEmail returned";
  } catch (const std::runtime_error& fault) {
    EXPECT_THAT(fault.what(), HasSubstr(GetParam().want));
    // Looks for the password actually used, which in the WrongPassword case is not kPassword.
    EXPECT_THAT(fault.what(), Not(HasSubstr(settings.mail_password)));
  }
  // Asks for no messages and no waiting, so it returns what has arrived so far, which must be
  // nothing.
  EXPECT_TRUE(server.WaitForMessages(0, std::chrono::milliseconds(0)).empty());
}

// 535 is the SMTP reply code for refused credentials. The last three cases fail on an empty
// setting, and their texts name the variable to set.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendEmailFaultTest,
    testing::Values(
        FaultCase{"WrongPassword",
                  {"localhost"},
                  [](conf::Settings& s) { s.mail_password = "wrong-Secret2"; },
                  "535"},
        FaultCase{"CertificateForAnotherName",
                  {"other.example"},
                  [](conf::Settings&) {},
                  "TLS handshake"},
        // Settings an instance without the midnight job may lack: named when a report is mailed.
        FaultCase{"NoRecipients",
                  {"localhost"},
                  [](conf::Settings& s) { s.counter_mail_to = {}; },
                  "SendEmail: MIRABELT_COUNTER_MAIL_TO: want comma-separated bare addresses "
                  "(local-part@domain), got \"\""},
        FaultCase{"NoServer",
                  {"localhost"},
                  [](conf::Settings& s) { s.mail_server.clear(); },
                  "SendEmail: MIRABELT_MAIL_SERVER: want host or host:port (port 587 by "
                  "default), got \"\""},
        FaultCase{"NoSender",
                  {"localhost"},
                  [](conf::Settings& s) { s.mail_from.clear(); },
                  "SendEmail: MIRABELT_MAIL_FROM: want a bare address (local-part@domain), got "
                  "\"\""}),
    [](const auto& info) { return info.param.name; });

TEST(SendEmailTest, CallsFromSeveralThreadsShareOneMailer) {
  SmtpServer server({.password = kPassword});
  const Mailer mailer = MailerOf(SettingsFor(server));
  constexpr int kSenders = 3;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    // The Mailer is shared by reference, while `i` is copied because the loop changes it as the
    // threads run.
    senders.push_back(platform::fault::StartThread("mail " + std::to_string(i), [&mailer, i] {
      SendEmail(mailer, "report " + std::to_string(i), "body " + std::to_string(i),
                mailer.duration_mail_to());
    }));
  }
  // Joining comes before the checks and before `mailer` goes out of scope, as the threads hold a
  // reference to it.
  for (auto& sender : senders) sender.join();
  const auto mails = server.WaitForMessages(kSenders);
  ASSERT_EQ(mails.size(), static_cast<size_t>(kSenders));
  std::vector<std::string> subjects;
  for (const auto& mail : mails) subjects.push_back(mail.subject);
  // The threads race, so the mails may arrive in any order.
  EXPECT_THAT(subjects, testing::UnorderedElementsAre("report 0", "report 1", "report 2"));
}

}  // namespace
}  // namespace util
