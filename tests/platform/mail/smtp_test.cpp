#include "platform/mail/smtp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "smtp_peers.hpp"

namespace platform::mail {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::ScriptedSmtpPeer;
using testing_support::ScriptRule;
using testing_support::SmtpScript;
using testing_support::SmtpServer;

// The credentials the scripted peers expect, and their base64 forms on the wire.
constexpr const char* kUser = "u@x.com";
constexpr const char* kPassword = "pw-Secret1";
constexpr const char* kUserB64 = "dUB4LmNvbQ==";
constexpr const char* kPasswordB64 = "cHctU2VjcmV0MQ==";
constexpr const char* kPlainResponse = "AHVAeC5jb20AcHctU2VjcmV0MQ==";
constexpr const char* kUsernameChallenge = "334 VXNlcm5hbWU6";
constexpr const char* kPasswordChallenge = "334 UGFzc3dvcmQ6";
constexpr const char* kCramChallenge = "334 PDEyMzRAcGVlcj4=";  // "<1234@peer>"
// For the peers that stall: long enough for a loopback reply, far shorter than a stall.
constexpr auto kShortTimeout = 300ms;
constexpr const char* kCramResponse = "dUB4LmNvbSBlOWZlM2JmZDY4MzIwOTc3ZmI2Mjc5ZDI1ODQzYWNhYw==";

Message TestMessage() {
  return Message{.from = "f@x.com",
                 .to = {"a@x.com", "b@y.com", "a@x.com"},
                 .subject = "接口耗时情况20190102",
                 .body = "系统名称 : order-service\n.dot line\n"};
}

SmtpOptions ScriptedOptions(const ScriptedSmtpPeer& peer, std::string host = "127.0.0.1") {
  SmtpOptions options;
  options.host = std::move(host);
  options.port = std::to_string(peer.port());
  options.user = kUser;
  options.password = kPassword;
  options.ca_file = peer.ca_file();
  options.io_timeout = 5s;
  return options;
}

// A server that accepts everything, after `first` (which win, being matched first).
SmtpScript Script(std::vector<ScriptRule> first, std::vector<std::string> ehlo = {"250 peer"}) {
  SmtpScript script;
  script.rules = std::move(first);
  script.rules.push_back({.match = "EHLO", .reply = std::move(ehlo)});
  script.rules.push_back({.match = "MAIL FROM:", .reply = {"250 sender ok"}});
  script.rules.push_back({.match = "RCPT TO:", .reply = {"250 rcpt ok"}});
  script.rules.push_back({.match = "DATA", .reply = {"354 go"}, .action = "data"});
  script.rules.push_back({.match = "QUIT", .reply = {"221 bye"}, .action = "close"});
  return script;
}

// The transcript once the client has gone.
std::string Finished(ScriptedSmtpPeer& peer, int connections = 1) {
  EXPECT_TRUE(peer.WaitFor("CLOSED " + std::to_string(connections))) << peer.Transcript();
  return peer.Transcript();
}

void ExpectNoSecret(const std::string& text) {
  EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  EXPECT_THAT(text, Not(HasSubstr(kPasswordB64)));
  EXPECT_THAT(text, Not(HasSubstr(kPlainResponse)));
}

// --- Against the real server -------------------------------------------------------------

struct RealCase {
  std::string name;
  std::vector<std::string> offered;
  std::string want_mechanism;
};

void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class RealServerTest : public testing::TestWithParam<RealCase> {};

TEST_P(RealServerTest, DeliversOverStartTls) {
  SmtpServer server({.mechanisms = GetParam().offered, .user = kUser, .password = kPassword});
  SmtpOptions options;
  options.host = "localhost";
  options.port = std::to_string(server.port());
  options.user = server.user();
  options.password = server.password();
  options.ca_file = server.ca_file();
  const std::string body =
      "\n系统名称 : \n.starts with a dot\n" + std::string(100, 'x') + "耗时\n\n";
  Message message = TestMessage();
  message.body = body;
  const auto error = SendMail(options, message);
  ASSERT_FALSE(error) << error->text << "\n" << server.Log();
  const auto mails = server.WaitForMessages(1);
  ASSERT_EQ(mails.size(), 1u);
  const auto& mail = mails[0];
  EXPECT_TRUE(mail.tls);
  EXPECT_EQ(mail.auth, GetParam().want_mechanism);
  EXPECT_EQ(mail.mail_from, "f@x.com");
  EXPECT_EQ(mail.rcpt_tos, (std::vector<std::string>{"a@x.com", "b@y.com"}));
  EXPECT_EQ(mail.mail_options, std::vector<std::string>{"BODY=8BITMIME"});
  EXPECT_EQ(mail.subject, message.subject);
  EXPECT_EQ(mail.body, body);
  EXPECT_EQ(mail.header_names,
            (std::vector<std::string>{"Mime-Version", "Date", "From", "To", "Subject",
                                      "Content-Type", "Content-Transfer-Encoding"}));
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, RealServerTest,
    testing::Values(RealCase{"Plain", {"PLAIN"}, "PLAIN"}, RealCase{"Login", {"LOGIN"}, "LOGIN"},
                    RealCase{"CramMd5", {"CRAM-MD5"}, "CRAM-MD5"},
                    RealCase{"AllPickCramMd5", {"PLAIN", "LOGIN", "CRAM-MD5"}, "CRAM-MD5"}),
    [](const auto& info) { return info.param.name; });

struct RealFailureCase {
  std::string name;
  std::vector<std::string> certificate_names;
  std::string password;
  std::string want_error;
};

void PrintTo(const RealFailureCase& c, std::ostream* os) { *os << c.name; }

class RealServerFailureTest : public testing::TestWithParam<RealFailureCase> {};

TEST_P(RealServerFailureTest, Fails) {
  SmtpServer server({.certificate_names = GetParam().certificate_names,
                     .mechanisms = {"PLAIN"},
                     .user = kUser,
                     .password = kPassword});
  SmtpOptions options;
  options.host = "localhost";
  options.port = std::to_string(server.port());
  options.user = kUser;
  options.password = GetParam().password;
  options.ca_file = server.ca_file();
  const auto error = SendMail(options, TestMessage());
  ASSERT_TRUE(error);
  EXPECT_THAT(error->text, HasSubstr(GetParam().want_error));
  EXPECT_THAT(error->text, Not(HasSubstr(GetParam().password)));
  EXPECT_TRUE(server.WaitForMessages(0, 0ms).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealServerFailureTest,
    testing::Values(
        RealFailureCase{"CertificateForAnotherName", {"other.example"}, kPassword, "TLS handshake"},
        RealFailureCase{"WrongPassword", {"localhost"}, "wrong-Pass", "535"}),
    [](const auto& info) { return info.param.name; });

TEST(RealServerTest, UntrustedCaFailsTheHandshake) {
  SmtpServer server({.user = kUser, .password = kPassword});
  SmtpOptions options;
  options.host = "localhost";
  options.port = std::to_string(server.port());
  const auto error = SendMail(options, TestMessage());
  ASSERT_TRUE(error);
  EXPECT_THAT(error->text, HasSubstr("certificate verify failed"));
}

// --- Against the scripted peer -----------------------------------------------------------

TEST(ScriptedSmtpTest, PasswordNeverSentInPlainTextToAnotherHost) {
  for (const char* auth : {"250 AUTH PLAIN", "250 AUTH LOGIN"}) {
    ScriptedSmtpPeer peer(Script({}, {"250-peer", auth}), "127.0.0.2");
    const auto error = SendMail(ScriptedOptions(peer, "127.0.0.2"), TestMessage());
    ASSERT_TRUE(error) << auth;
    EXPECT_THAT(error->text, HasSubstr("STARTTLS"));
    const std::string transcript = Finished(peer);
    EXPECT_THAT(transcript, Not(HasSubstr("C: AUTH")));
    EXPECT_THAT(transcript, Not(HasSubstr("C: MAIL")));
    EXPECT_THAT(transcript, HasSubstr("C: QUIT"));
    ExpectNoSecret(transcript);
  }
}

TEST(ScriptedSmtpTest, ReplyInjectedBeforeTheHandshakeIsDiscarded) {
  // Were the injected lines read as the reply to the EHLO after STARTTLS, the client would
  // see AUTH PLAIN and send the password.
  SmtpScript script =
      Script({{.match = "STARTTLS",
               .reply = {"220 go ahead"},
               .action = "starttls",
               .raw = "250-injected\r\n250 AUTH PLAIN\r\n"},
              {.match = "EHLO", .reply = {"250-peer", "250 STARTTLS"}, .once = true}},
             {"250-peer", "250 8BITMIME"});
  script.certificate_names = {"127.0.0.1"};
  ScriptedSmtpPeer peer(script);
  const auto error = SendMail(ScriptedOptions(peer), TestMessage());
  ASSERT_FALSE(error) << error->text << "\n" << peer.Transcript();
  const std::string transcript = Finished(peer);
  EXPECT_THAT(transcript, Not(HasSubstr("C: AUTH")));
  EXPECT_THAT(transcript, HasSubstr("C: MAIL FROM:<f@x.com> BODY=8BITMIME"));
}

TEST(ScriptedSmtpTest, RestartsOnceWhenClosedAtMailFrom) {
  ScriptedSmtpPeer peer(Script({{.match = "MAIL FROM:", .action = "close", .once = true}}));
  const auto error = SendMail(ScriptedOptions(peer), TestMessage());
  ASSERT_FALSE(error) << error->text << "\n" << peer.Transcript();
  const std::string transcript = Finished(peer, 2);
  const std::string envelope =
      "C: MAIL FROM:<f@x.com>\nC: RCPT TO:<a@x.com>\nC: RCPT TO:<b@y.com>\nC: DATA\n";
  const size_t second = transcript.find("CONNECT 2");
  ASSERT_NE(second, std::string::npos);
  EXPECT_THAT(transcript.substr(0, second), HasSubstr("C: MAIL FROM:<f@x.com>\nCLOSED 1"));
  EXPECT_THAT(transcript.substr(second), HasSubstr(envelope));
}

TEST(ScriptedSmtpTest, GivesUpWhenClosedAtMailFromAgain) {
  ScriptedSmtpPeer peer(Script({{.match = "MAIL FROM:", .action = "close"}}));
  const auto error = SendMail(ScriptedOptions(peer), TestMessage());
  ASSERT_TRUE(error);
  EXPECT_THAT(error->text, HasSubstr("MAIL FROM"));
  EXPECT_THAT(Finished(peer, 2), Not(HasSubstr("CONNECT 3")));
}

struct FailureCase {
  std::string name;
  std::vector<ScriptRule> rules;
  std::vector<std::string> ehlo;
  std::string want_error;
  std::vector<std::string> want_lines;      // in the transcript
  std::vector<std::string> unwanted_lines;  // never in the transcript
  std::vector<std::string> greeting = {"220 scripted peer"};
  std::chrono::milliseconds io_timeout = 5s;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ScriptedFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ScriptedFailureTest, FailsWithCause) {
  SmtpScript script = Script(GetParam().rules, GetParam().ehlo);
  script.greeting = GetParam().greeting;
  ScriptedSmtpPeer peer(script);
  SmtpOptions options = ScriptedOptions(peer);
  options.io_timeout = GetParam().io_timeout;
  const auto error = SendMail(options, TestMessage());
  ASSERT_TRUE(error) << peer.Transcript();
  EXPECT_THAT(error->text, HasSubstr(GetParam().want_error));
  ExpectNoSecret(error->text);
  const std::string transcript = Finished(peer);
  for (const auto& line : GetParam().want_lines) EXPECT_THAT(transcript, HasSubstr(line));
  for (const auto& line : GetParam().unwanted_lines) {
    EXPECT_THAT(transcript, Not(HasSubstr(line)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedFailureTest,
    testing::Values(
        FailureCase{"RefusedRecipient",
                    {{.match = "RCPT TO:<b@y.com>", .reply = {"550 5.1.1 no such user"}}},
                    {"250 peer"},
                    "550 5.1.1 no such user",
                    {"C: RCPT TO:<a@x.com>", "C: RCPT TO:<b@y.com>", "C: QUIT"},
                    {"C: DATA"}},
        FailureCase{"RefusedSender",
                    {{.match = "MAIL FROM:", .reply = {"553 not you"}}},
                    {"250 peer"},
                    "MAIL FROM refused: 553 not you",
                    {"C: QUIT"},
                    {"C: RCPT"}},
        FailureCase{
            "MessageRefused",
            {{.match = "DATA", .reply = {"354 go"}, .action = "data", .after = {"554 5.6.0 spam"}}},
            {"250 peer"},
            "554 5.6.0 spam",
            {"C: QUIT"}},
        FailureCase{"GreetingNot220",
                    {},
                    {"250 peer"},
                    "greeting refused: 554 go away",
                    {},
                    {"C: EHLO"},
                    {"554 go away"}},
        FailureCase{"UnknownMechanismGetsPlain",
                    {{.match = "AUTH PLAIN", .reply = {"504 5.5.4 unrecognised"}}},
                    {"250-peer", "250 AUTH XOAUTH2"},
                    "AUTH PLAIN refused: 504",
                    {"C: AUTH PLAIN ", "C: *", "C: QUIT"},
                    {"C: MAIL"}},
        FailureCase{"UnexpectedLoginChallenge",
                    {{.match = "AUTH LOGIN", .reply = {"334 V2hvIGFyZSB5b3U/"}}},
                    {"250-peer", "250 AUTH LOGIN"},
                    "unexpected challenge",
                    {"C: AUTH LOGIN\nC: *\nC: QUIT"},
                    {"C: MAIL"}},
        FailureCase{"HugeReplyLine",
                    {{.match = "EHLO", .raw = "250 " + std::string(1 << 20, 'x') + "\r\n"}},
                    {"250 peer"},
                    "longer than 4096 bytes",
                    {"C: EHLO localhost"},
                    {"C: MAIL"}},
        FailureCase{"SilentServer",
                    {{.match = "EHLO", .action = "silent"}},
                    {"250 peer"},
                    "EHLO: smtp: read from 127.0.0.1",
                    {"C: EHLO localhost"},
                    {"C: MAIL"},
                    {"220 scripted peer"},
                    kShortTimeout},
        // Every byte comes well within the time-out, the whole reply does not.
        FailureCase{"TricklingServer",
                    {{.match = "EHLO", .reply = {"250-peer", "250 8BITMIME"}, .trickle_ms = 25}},
                    {"250 peer"},
                    "EHLO: smtp: read from 127.0.0.1",
                    {"C: EHLO localhost"},
                    {"C: MAIL"},
                    {"220 scripted peer"},
                    kShortTimeout},
        FailureCase{"CodeChangesWithinReply",
                    {{.match = "EHLO", .reply = {"250-peer", "550 oops"}}},
                    {"250 peer"},
                    "malformed reply",
                    {"C: EHLO localhost"},
                    {"C: MAIL"}}),
    [](const auto& info) { return info.param.name; });

struct DialogCase {
  std::string name;
  std::vector<ScriptRule> rules;
  std::vector<std::string> ehlo;
  std::vector<std::string> want_lines;  // each in the transcript
  std::vector<std::string> unwanted_lines;
  std::vector<std::string> greeting = {"220 scripted peer"};
};

void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class ScriptedDialogTest : public testing::TestWithParam<DialogCase> {};

TEST_P(ScriptedDialogTest, Delivers) {
  SmtpScript script = Script(GetParam().rules, GetParam().ehlo);
  script.greeting = GetParam().greeting;
  ScriptedSmtpPeer peer(script);
  const auto error = SendMail(ScriptedOptions(peer), TestMessage());
  ASSERT_FALSE(error) << error->text << "\n" << peer.Transcript();
  const std::string transcript = Finished(peer);
  for (const auto& line : GetParam().want_lines) EXPECT_THAT(transcript, HasSubstr(line));
  for (const auto& line : GetParam().unwanted_lines) {
    EXPECT_THAT(transcript, Not(HasSubstr(line)));
  }
}

const std::vector<ScriptRule> kLoginRules = {{.match = "AUTH LOGIN", .reply = {kUsernameChallenge}},
                                             {.match = kUserB64, .reply = {kPasswordChallenge}},
                                             {.match = kPasswordB64, .reply = {"235 ok"}}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedDialogTest,
    testing::Values(
        // Plain text is acceptable to a loopback address: 127.0.0.1.
        DialogCase{"PlainLoginGetsPlain",
                   {{.match = "AUTH PLAIN", .reply = {"235 ok"}}},
                   {"250-peer", "250 AUTH PLAIN LOGIN"},
                   {std::string("C: AUTH PLAIN ") + kPlainResponse + "\nC: MAIL FROM:<f@x.com>\n"}},
        DialogCase{
            "LoginAloneGetsLogin",
            kLoginRules,
            {"250-peer", "250 AUTH LOGIN"},
            {std::string("C: AUTH LOGIN\nC: ") + kUserB64 + "\nC: " + kPasswordB64 + "\nC: MAIL"}},
        DialogCase{"CramMd5Preferred",
                   {{.match = "AUTH CRAM-MD5", .reply = {kCramChallenge}},
                    {.match = kCramResponse, .reply = {"235 ok"}}},
                   {"250-peer", "250 AUTH LOGIN PLAIN CRAM-MD5"},
                   {std::string("C: AUTH CRAM-MD5\nC: ") + kCramResponse + "\nC: MAIL"}},
        DialogCase{"EightBitMimeOffered",
                   {},
                   {"250-peer", "250 8BITMIME"},
                   {"C: MAIL FROM:<f@x.com> BODY=8BITMIME\n"}},
        DialogCase{"EightBitMimeAbsent", {}, {"250 peer"}, {"C: MAIL FROM:<f@x.com>\n"}, {"BODY="}},
        DialogCase{"NoAuthOfferedNoAuth",
                   {},
                   {"250-peer", "250 SIZE 1000"},
                   {"C: EHLO localhost\nC: MAIL FROM"},
                   {"C: AUTH"}},
        DialogCase{"HeloFallback",
                   {{.match = "EHLO", .reply = {"502 not implemented"}},
                    {.match = "HELO", .reply = {"250 hello"}}},
                   {"250 peer"},
                   {"C: EHLO localhost\nC: HELO localhost\nC: MAIL FROM:<f@x.com>\n"},
                   {"C: AUTH"}},
        DialogCase{"MultiLineReplies",
                   {{.match = "MAIL FROM:", .reply = {"250-sender", "250-is", "250 ok"}}},
                   {"250-peer", "250-SIZE 100", "250-PIPELINING", "250 8BITMIME"},
                   {"C: MAIL FROM:<f@x.com> BODY=8BITMIME\nC: RCPT TO:<a@x.com>\n"},
                   {},
                   {"220-first", "220-second", "220 ready"}},
        DialogCase{"DotStuffedAndDistinctRecipients",
                   {},
                   {"250 peer"},
                   {"C: RCPT TO:<a@x.com>\nC: RCPT TO:<b@y.com>\nC: DATA\n",
                    "D: To: a@x.com, b@y.com, a@x.com\n", "D: ..dot line\n"},
                   {"C: RCPT TO:<a@x.com>\nC: RCPT TO:<b@y.com>\nC: RCPT"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace platform::mail
