/*
 * Exercises the mail sender end to end over loopback connections, against two kinds of peer.
 * SmtpServer speaks the protocol for itself and reports the mails it accepted, so those tests
 * check what arrived. ScriptedSmtpPeer answers by an ordered rule list and records a transcript,
 * so those tests check which commands were sent, in what order, and which were held back. Most
 * tests build options from the running peer, send through the Send helper, then compare the error
 * text or the record. The error texts are matched literally, so rewording a message in the sender
 * means changing the expectation here.
 */
#include "platform/mail/smtp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "fake_time.hpp"
#include "smtp_peers.hpp"

namespace platform::mail {
namespace {

using namespace std::chrono_literals;
using net::TlsClientContext;
using testing::HasSubstr;
using testing::Not;
using testing_support::ScriptedSmtpPeer;
using testing_support::ScriptRule;
using testing_support::SmtpScript;
using testing_support::SmtpServer;
using testing_support::TempDir;

// The credentials the scripted peers expect, and their base64 forms on the wire.
constexpr const char* kUser = "u@x.com";
constexpr const char* kPassword = "pw-Secret1";
constexpr const char* kUserB64 = "dUB4LmNvbQ==";
constexpr const char* kPasswordB64 = "cHcfV9EsspE5UJ==";
constexpr const char* kPlainResponse = "AHVAeC5jb20AcHcfV9EsspE5UJ==";
constexpr const char* kUsernameChallenge = "334 VXNlcm5hbWU6";
constexpr const char* kPasswordChallenge = "334 UGFzc3dvcmQ6";
constexpr const char* kCramChallenge = "334 PDEyMzRAcGVlcj4=";  // "<1234@peer>"
// For the peers that stall: long enough for a loopback reply, far shorter than a stall.
constexpr auto kShortTimeout = 300ms;
// The answer to kCramChallenge. CRAM-MD5 keys a digest of the challenge with the password, so this
// value holds for exactly this user, password and challenge; changing one of them without
// recomputing it leaves the CramMd5Preferred script with no matching rule.
constexpr const char* kCramResponse = "dUB4LmNvbSBlOWZlM2JmZDY4MzIwOTc3ZmI2Mjc5ZDI1ODQzYWNhYw==";

Message TestMessage() {
  return Message{.from = "f@x.com",
                 .to = {"a@x.com", "b@y.com", "a@x.com"},
                 .subject = "接口耗时情况20190102",
                 .body = "系统名称 : order-service\n.dot line\n"};
}

// A sender trusting the system's roots and, when given, the test CA in `ca_file`.
SmtpSender Sender(SmtpOptions options, const std::string& ca_file) {
  auto tls = TlsClientContext::WithSystemRoots();
  // Thrown rather than asserted because the ASSERT macros need a function returning void;
  // GoogleTest reports the exception as a failure of the running test.
  if (!tls) throw std::runtime_error(tls.error().text);
  if (!ca_file.empty()) {
    if (auto error = tls->AddRootsFrom(ca_file); !error.ok()) throw std::runtime_error(error->text);
  }
  return SmtpSender(std::move(options), std::move(*tls));
}

// Builds a new sender, and so a new TLS context, for each call. Tests that need one sender for
// several deliveries call Sender themselves.
base::MaybeError Send(SmtpOptions options, const std::string& ca_file, const Message& message) {
  return Sender(std::move(options), ca_file).Send(message);
}

// The default host is a loopback address, to which the client accepts sending credentials without
// TLS; the dialogs that use AUTH in the clear depend on that.
SmtpOptions ScriptedOptions(const ScriptedSmtpPeer& peer, std::string host = "127.0.0.1") {
  SmtpOptions options;
  options.host = std::move(host);
  options.port = static_cast<uint16_t>(peer.port());
  options.user = kUser;
  options.password = kPassword;
  // Far longer than a loopback exchange takes, yet it bounds the wait if a script leaves the
  // client without a reply. Tests of stalls set a shorter limit.
  options.io_timeout = 5s;
  return options;
}

// The default is the name localhost and not the address, since the certificate is checked against
// exactly what the client was told to connect to.
SmtpOptions RealOptions(const SmtpServer& server, std::string host = "localhost") {
  SmtpOptions options;
  options.host = std::move(host);
  options.port = static_cast<uint16_t>(server.port());
  options.user = server.user();
  options.password = server.password();
  return options;
}

// A server that accepts everything, after `first` (which win, being matched first).
SmtpScript Script(std::vector<ScriptRule> first, std::vector<std::string> ehlo = {"250 peer"}) {
  SmtpScript script;
  // The caller's rules must go in before the standard ones: the first match wins, so a caller's
  // "MAIL FROM:" rule hides the accepting one below. A caller's rule marked once gives way to the
  // standard rule after its first use.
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
  // Waits for the peer to note the close before reading, as the last lines, such as QUIT, could
  // otherwise still be absent. Pass the number of connections the client is expected to make; with
  // 1, a test that reconnects could read the transcript too early.
  EXPECT_TRUE(peer.WaitFor("CLOSED " + std::to_string(connections))) << peer.Transcript();
  return peer.Transcript();
}

// Looks for the password in the three forms it could take: as typed, in base64 as LOGIN sends it,
// and inside the PLAIN response. The last needs its own check, because base64 of a longer string
// need not contain the base64 of its part.
void ExpectNoSecret(const std::string& text) {
  EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  EXPECT_THAT(text, Not(HasSubstr(kPasswordB64)));
  EXPECT_THAT(text, Not(HasSubstr(kPlainResponse)));
}

// --- Against the real server -------------------------------------------------------------

struct RealCase {
  std::string name;
  std::vector<std::string> offered;
  // The mechanism the server must report as used, which matters when several are offered.
  std::string want_mechanism;
  size_t body_lines = 3;  // lines of filler, each starting with a dot
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures; without
// it the parameter would be shown as raw bytes. The other case types below do the same.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class RealServerTest : public testing::TestWithParam<RealCase> {};

TEST_P(RealServerTest, DeliversOverStartTls) {
  SmtpServer server({.mechanisms = GetParam().offered, .user = kUser, .password = kPassword});
  // The body starts and ends with an empty line, so a sender that trims blank lines at either end
  // fails the comparison below.
  std::string body = "\n系统名称 : \n";
  for (size_t i = 0; i < GetParam().body_lines; ++i) {
    body += ".line " + std::to_string(i) + " " + std::string(i % 97, 'x') + " 耗时\n";
  }
  body += "\n";
  Message message = TestMessage();
  message.body = body;
  const auto error = Send(RealOptions(server), server.ca_file(), message);
  ASSERT_TRUE(error.ok()) << error->text << "\n" << server.Log();
  const auto mails = server.WaitForMessages(1);
  ASSERT_EQ(mails.size(), 1u);
  const auto& mail = mails[0];
  EXPECT_TRUE(mail.tls);
  EXPECT_EQ(mail.auth, GetParam().want_mechanism);
  EXPECT_EQ(mail.mail_from, "f@x.com");
  // Three recipients in the message become two in the envelope, in order of first appearance.
  EXPECT_EQ(mail.rcpt_tos, (std::vector<std::string>{"a@x.com", "b@y.com"}));
  EXPECT_EQ(mail.mail_options, std::vector<std::string>{"BODY=8BITMIME"});
  EXPECT_EQ(mail.subject, message.subject);
  // Equality with the unstuffed original shows that each doubled dot was removed again and that no
  // line was lost or joined.
  EXPECT_EQ(mail.body, body);
  // Pins both the set and the order of the headers, so a header added to or moved in the sender
  // has to be reflected here.
  EXPECT_EQ(mail.header_names,
            (std::vector<std::string>{"Mime-Version", "Date", "From", "To", "Subject",
                                      "Content-Type", "Content-Transfer-Encoding"}));
}

// The single-mechanism cases force each mechanism in turn; AllPickCramMd5 offers all three, with
// CRAM-MD5 last, to show that the choice follows the client's preference and not the server's
// order.
INSTANTIATE_TEST_SUITE_P(
    Mechanisms, RealServerTest,
    testing::Values(RealCase{"Plain", {"PLAIN"}, "PLAIN"}, RealCase{"Login", {"LOGIN"}, "LOGIN"},
                    RealCase{"CramMd5", {"CRAM-MD5"}, "CRAM-MD5"},
                    RealCase{"AllPickCramMd5", {"PLAIN", "LOGIN", "CRAM-MD5"}, "CRAM-MD5"},
                    // About 0.4 MB: many pieces and TLS records, dots at their seams.
                    RealCase{"LargeBody", {"PLAIN"}, "PLAIN", 6000}),
    [](const auto& info) { return info.param.name; });

// Selects the CA file given to Send: kTestCa passes the server's own, kSystemOnly passes an empty
// path, which leaves just the system's roots.
enum class Trust { kTestCa, kSystemOnly };

// The server always holds kUser and kPassword. `host` is what the client connects to and checks
// against `certificate_names`, and `password` is what the client offers, so a case goes wrong by
// making one side differ from the other.
struct RealFailureCase {
  std::string name;
  std::vector<std::string> certificate_names;
  std::string host;
  Trust trust;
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
  SmtpOptions options = RealOptions(server, GetParam().host);
  options.password = GetParam().password;
  const auto error =
      Send(options, GetParam().trust == Trust::kTestCa ? server.ca_file() : "", TestMessage());
  // Must be an ASSERT: the lines below read the error's text, which exists only when there is an
  // error.
  ASSERT_FALSE(error.ok());
  EXPECT_THAT(error->text, HasSubstr(GetParam().want_error));
  EXPECT_THAT(error->text, Not(HasSubstr(GetParam().password)));
  // Asks for no messages and no waiting, so it returns what has been accepted so far, which must
  // be nothing after a failed delivery.
  EXPECT_TRUE(server.WaitForMessages(0, 0ms).empty());
}

// The first two cases share a setup and check different halves of the message: the step and host,
// then the reason. CertificateForAnotherAddress reaches the server by address while the
// certificate covers only the name, which must fail although both lead to the same machine.
// WrongPassword gets through TLS and fails on the server's 535 reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealServerFailureTest,
    testing::Values(
        RealFailureCase{"CertificateForAnotherName",
                        {"other.example"},
                        "localhost",
                        Trust::kTestCa,
                        kPassword,
                        "TLS handshake with localhost:"},
        RealFailureCase{"CertificateNamesTheMismatch",
                        {"other.example"},
                        "localhost",
                        Trust::kTestCa,
                        kPassword,
                        "certificate verify failed (hostname mismatch)"},
        RealFailureCase{"CertificateForAnotherAddress",
                        {"localhost"},
                        "127.0.0.1",
                        Trust::kTestCa,
                        kPassword,
                        "certificate verify failed (IP address mismatch)"},
        RealFailureCase{"UntrustedCa",
                        {"localhost"},
                        "localhost",
                        Trust::kSystemOnly,
                        kPassword,
                        "certificate verify failed (unable to get local issuer certificate)"},
        RealFailureCase{
            "WrongPassword", {"localhost"}, "localhost", Trust::kTestCa, "wrong-Pass", "535"}),
    [](const auto& info) { return info.param.name; });

// TLS from the first byte (port 465 style): the certificate is checked as after STARTTLS, and
// PLAIN may run, the connection being TLS.
TEST(ImplicitTlsTest, DeliversOverTlsFromTheFirstByte) {
  // Two enums are at work: the qualified one configures the test server, the unqualified one below
  // sets the client's option. Both have to say kImplicit, or one side would wait for a greeting
  // while the other waits for a handshake.
  SmtpServer server({.tls = testing_support::SmtpTls::kImplicit,
                     .mechanisms = {"PLAIN"},
                     .user = kUser,
                     .password = kPassword});
  SmtpOptions options = RealOptions(server);
  options.tls = SmtpTls::kImplicit;
  const auto error = Send(options, server.ca_file(), TestMessage());
  ASSERT_TRUE(error.ok()) << error->text << "\n" << server.Log();
  const auto mails = server.WaitForMessages(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].tls);
  EXPECT_EQ(mails[0].auth, "PLAIN");
  EXPECT_EQ(mails[0].body, TestMessage().body);
}

TEST(ImplicitTlsTest, CertificateIsCheckedAsAfterStartTls) {
  SmtpServer server(
      {.tls = testing_support::SmtpTls::kImplicit, .certificate_names = {"other.example"}});
  SmtpOptions options = RealOptions(server);
  options.tls = SmtpTls::kImplicit;
  // The certificate is wrong in both rounds. Without the test CA the unknown issuer is what gets
  // reported; with it the issuer passes and the name mismatch shows, so neither check hides the
  // lack of the other.
  for (const bool trust_test_ca : {false, true}) {
    const auto error = Send(options, trust_test_ca ? server.ca_file() : "", TestMessage());
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error->text,
              "smtp: TLS handshake with localhost:" + std::to_string(server.port()) +
                  ": certificate verify failed (" +
                  (trust_test_ca ? "hostname mismatch" : "unable to get local issuer certificate") +
                  ")");
  }
  EXPECT_TRUE(server.WaitForMessages(0, 0ms).empty());
}

// The STARTTLS default against a server that waits for a TLS handshake: it never greets, and the
// failure says what that likely means instead of waiting a whole reply time-out.
TEST(ImplicitTlsTest, SilentServerInStartTlsModeGetsAHint) {
  SmtpServer server({.tls = testing_support::SmtpTls::kImplicit});
  SmtpOptions options = RealOptions(server);
  // Sets the limit for the greeting alone and leaves the ordinary reply time-out as it is. The
  // 300ms in the expected text comes from this value.
  options.greeting_timeout = kShortTimeout;
  const auto error = Send(options, server.ca_file(), TestMessage());
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error->text, "smtp: read from localhost:" + std::to_string(server.port()) +
                             ": timed out after 300ms (the server sent no greeting: it may "
                             "expect TLS from the first byte, as on port 465)");
}

// An overall deadline cuts the delivery short wherever it is, and the error names its budget.
TEST(SmtpDeadlineTest, OverallDeadlineBoundsTheDelivery) {
  // The peer goes silent at MAIL FROM. The 5s reply time-out from ScriptedOptions is still running
  // when the 400ms deadline ends, so the error must name 400ms and not 5s.
  ScriptedSmtpPeer peer(Script({{.match = "MAIL FROM:", .action = "silent"}}));
  SmtpOptions options = ScriptedOptions(peer, "localhost");
  const auto error = Sender(options, "").Send(TestMessage(), net::Deadline::After(400ms));
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error->text, "MAIL FROM: smtp: read from localhost:" + std::to_string(peer.port()) +
                             ": timed out after 400ms");
  const std::string transcript = Finished(peer);
  EXPECT_THAT(transcript, HasSubstr("C: MAIL FROM:<f@x.com>"));
  EXPECT_THAT(transcript, Not(HasSubstr("C: RCPT")));
}

// Sends twice through one const sender, so the TLS context loaded at construction serves both
// connections. The plain TEST can share its suite name with the fixture above because the
// parameterised suite is registered under its Mechanisms/ prefix.
TEST(RealServerTest, DeliveriesShareOneContext) {
  SmtpServer server({.user = kUser, .password = kPassword});
  const SmtpSender sender = Sender(RealOptions(server), server.ca_file());
  for (int i = 0; i < 2; ++i) {
    const auto error = sender.Send(TestMessage());
    ASSERT_TRUE(error.ok()) << error->text;
  }
  EXPECT_EQ(server.WaitForMessages(2).size(), 2u);
}

// --- At the descriptor limit -------------------------------------------------------------

// Takes every descriptor the process may still open but `spare`, for the object's lifetime, by
// lowering the soft limit to just above the highest one in use and filling the gaps.
class DescriptorsTaken {
 public:
  // Leaves exactly `spare` descriptors free, provided at least that many could be taken. With 12
  // as the highest number in use the limit becomes 20, so numbers up to 19 are allowed and the
  // loop below opens the unused ones.
  explicit DescriptorsTaken(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Starts at standard error, so the limit stays sensible if /proc cannot be read. The entries
    // "." and ".." convert to 0 and do not affect the maximum.
    int highest = 2;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(dir))
        highest = std::max(highest, std::atoi(entry->d_name));
      ::closedir(dir);
    }
    // Copied so that the hard limit stays as it was; lowering that too would keep an unprivileged
    // process from raising the soft limit again in the destructor.
    rlimit lowered = saved_;
    // The limit is one more than the highest number allowed. Staying close to the numbers in use
    // means a few opens exhaust it, where the original limit could need thousands.
    lowered.rlim_cur = static_cast<rlim_t>(highest + 8);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // Runs until open fails. Each open takes the lowest free number, so gaps below the highest
    // descriptor are filled as well.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    // Gives back the last ones taken; with spare 1 the next open succeeds and a second one at the
    // same time fails.
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() {
    // Closes the fillers and then restores the limit, so code after the object's scope can open
    // files again.
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same numbers a second time, by then perhaps belonging to something
  // else.
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

struct LimitCase {
  std::string name;
  std::string host;
  std::string want_step;  // where the descriptor was missing
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class DescriptorLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(DescriptorLimitTest, SaysTooManyOpenFiles) {
  SmtpServer server({.user = kUser, .password = kPassword});
  // The server and the sender are set up before the descriptors are taken, since starting a server
  // and reading the CA file need some themselves.
  const SmtpSender sender = Sender(RealOptions(server, GetParam().host), server.ca_file());
  // Declared outside the block so that the checks, and any failure report, run after the limit has
  // been restored.
  base::MaybeError error;
  {
    DescriptorsTaken taken(0);
    error = sender.Send(TestMessage());
  }
  ASSERT_FALSE(error.ok());
  EXPECT_THAT(error->text, HasSubstr(GetParam().want_step));
  EXPECT_THAT(error->text, testing::EndsWith(": too many open files"));
}

// The host decides which step first needs a descriptor: a name has to be looked up, while an
// address literal goes straight to opening the socket.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorLimitTest,
    testing::Values(
        // The lookup cannot open the hosts file: that is no name that does not exist.
        LimitCase{"NameToResolve", "localhost", "smtp: resolve localhost:"},
        LimitCase{"AddressLiteral", "127.0.0.1", "smtp: connect 127.0.0.1:"}),
    [](const auto& info) { return info.param.name; });

TEST(DescriptorLimitTest, OneSpareDescriptorIsEnough) {
  SmtpServer server({.user = kUser, .password = kPassword});
  // The options hold a pointer to the zone, so it is declared before the sender and outlives it.
  const testing_support::FixedOffsetZone zone(8h);
  SmtpOptions options = RealOptions(server);
  options.zone = &zone;
  const SmtpSender sender = Sender(options, server.ca_file());
  // A first delivery without the limit, so that whatever is opened just once per process or sender
  // does not count against the single spare descriptor.
  base::MaybeError warm_up = sender.Send(TestMessage());
  ASSERT_TRUE(warm_up.ok()) << warm_up->text;
  base::MaybeError error;
  {
    // With one descriptor free, the lookup of localhost must have closed its file before the
    // socket is opened; holding both at once would fail the delivery.
    DescriptorsTaken taken(1);
    error = sender.Send(TestMessage());
  }
  ASSERT_TRUE(error.ok()) << error->text;
  EXPECT_EQ(server.WaitForMessages(2).size(), 2u);
}

// --- The trust roots ---------------------------------------------------------------------

struct RootsCase {
  std::string name;
  std::string file;        // written into a fresh folder; "<ca>" is the test CA, "<dir>" a folder
  std::string want_error;  // the start of the error; empty: the roots load
};

void PrintTo(const RootsCase& c, std::ostream* os) { *os << c.name; }

class TrustRootsTest : public testing::TestWithParam<RootsCase> {};

// Turns the case's `file` into a path: "<dir>" names the folder itself, "<missing>" leaves
// roots.pem unwritten, and other text is written to it with "<ca>" replaced by the generated
// certificate.
TEST_P(TrustRootsTest, LoadsOrNamesTheCause) {
  TempDir dir;
  const auto certificates = testing_support::MakeTestCertificates(dir.path(), {"localhost"});
  const std::string ca = testing_support::ReadFile(certificates.ca_file);
  std::string path = (dir.path() / "roots.pem").string();
  if (GetParam().file == "<dir>") {
    path = dir.path().string();
  } else if (GetParam().file != "<missing>") {
    std::string text = GetParam().file;
    // Replaces the first placeholder only; 4 is the length of "<ca>".
    if (const size_t at = text.find("<ca>"); at != std::string::npos) text.replace(at, 4, ca);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before AddRootsFrom reads it.
    std::ofstream(path) << text;
  }
  auto tls = TlsClientContext::WithSystemRoots();
  ASSERT_TRUE(tls) << tls.error().text;
  const auto error = tls->AddRootsFrom(path);
  if (GetParam().want_error.empty()) {
    EXPECT_TRUE(error.ok()) << error->text;
  } else {
    ASSERT_FALSE(error.ok());
    EXPECT_THAT(error->text, testing::StartsWith(GetParam().want_error));
  }
}

// Text around a certificate is skipped, but a file without one is an error and not an empty
// success. BrokenCertificate has proper PEM markers around contents that are no certificate, and
// must be told apart from a file with no markers.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustRootsTest,
    testing::Values(
        RootsCase{"Certificate", "<ca>", ""},
        RootsCase{"CertificateAmongOtherText", "comment\n<ca>\ntrailing words\n", ""},
        RootsCase{"Missing", "<missing>", "no such file or directory"},
        RootsCase{"Folder", "<dir>", "is a directory"},
        RootsCase{"Empty", "", "holds no PEM certificate"},
        RootsCase{"NoCertificate", "just text\n", "holds no PEM certificate"},
        RootsCase{"BrokenCertificate",
                  "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n",
                  "malformed PEM certificate"}),
    [](const auto& info) { return info.param.name; });

// --- Against the scripted peer -----------------------------------------------------------

TEST(ScriptedSmtpTest, PasswordNeverSentInPlainTextToAnotherHost) {
  for (const char* auth : {"250 AUTH PLAIN", "250 AUTH LOGIN"}) {
    ScriptedSmtpPeer peer(Script({}, {"250-peer", auth}), "127.0.0.2");
    const auto error = Send(ScriptedOptions(peer, "127.0.0.2"), "", TestMessage());
    ASSERT_FALSE(error.ok()) << auth;
    EXPECT_THAT(error->text, HasSubstr("STARTTLS"));
    const std::string transcript = Finished(peer);
    EXPECT_THAT(transcript, Not(HasSubstr("C: AUTH")));
    EXPECT_THAT(transcript, Not(HasSubstr("C: MAIL")));
    EXPECT_THAT(transcript, HasSubstr("C: QUIT"));
    ExpectNoSecret(transcript);
  }
}

// The first EHLO uses up the rule marked once and learns of STARTTLS; the one after the handshake
// falls through to the standard rule, which offers 8BITMIME and no AUTH. An AUTH command could
// thus come only from the injected lines, and BODY=8BITMIME proves that the genuine reply was
// read.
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
  // The client connects by address, so the certificate has to name that address for the handshake
  // to succeed.
  script.certificate_names = {"127.0.0.1"};
  ScriptedSmtpPeer peer(script);
  const auto error = Send(ScriptedOptions(peer), peer.ca_file(), TestMessage());
  ASSERT_TRUE(error.ok()) << error->text << "\n" << peer.Transcript();
  const std::string transcript = Finished(peer);
  EXPECT_THAT(transcript, Not(HasSubstr("C: AUTH")));
  EXPECT_THAT(transcript, HasSubstr("C: MAIL FROM:<f@x.com> BODY=8BITMIME"));
}

enum class Channel { kPlain, kTls };

// A server that closes the connection at MAIL FROM `closes` times, over `channel`.
SmtpScript ClosingAtMailFrom(Channel channel, bool once) {
  // With `once` set the rule is spent on the first connection, and the second reaches the
  // accepting MAIL FROM rule that Script adds; without it every connection is closed at this
  // point. The count spans connections, which is what lets the restarted delivery succeed.
  std::vector<ScriptRule> rules = {{.match = "MAIL FROM:", .action = "close", .once = once}};
  if (channel == Channel::kTls) {
    rules.push_back({.match = "STARTTLS", .reply = {"220 go ahead"}, .action = "starttls"});
  }
  // Under TLS the same EHLO reply, STARTTLS included, is given again after the handshake, and the
  // client has to carry on to MAIL FROM regardless.
  SmtpScript script =
      Script(rules, channel == Channel::kTls ? std::vector<std::string>{"250-peer", "250 STARTTLS"}
                                             : std::vector<std::string>{"250 peer"});
  if (channel == Channel::kTls) script.certificate_names = {"127.0.0.1"};
  return script;
}

class ClosedAtMailFromTest : public testing::TestWithParam<Channel> {};

TEST_P(ClosedAtMailFromTest, RestartsOnce) {
  ScriptedSmtpPeer peer(ClosingAtMailFrom(GetParam(), true));
  const auto error = Send(ScriptedOptions(peer), peer.ca_file(), TestMessage());
  ASSERT_TRUE(error.ok()) << error->text << "\n" << peer.Transcript();
  const std::string transcript = Finished(peer, 2);
  // One string with line breaks, so the commands must follow each other directly. No BODY
  // parameter appears because the EHLO reply does not offer 8BITMIME.
  const std::string envelope =
      "C: MAIL FROM:<f@x.com>\nC: RCPT TO:<a@x.com>\nC: RCPT TO:<b@y.com>\nC: DATA\n";
  // Splitting at the second connection shows that the first ended right after MAIL FROM and that
  // the second carried the whole envelope, not a continuation.
  const size_t second = transcript.find("CONNECT 2");
  ASSERT_NE(second, std::string::npos);
  EXPECT_THAT(transcript.substr(0, second), HasSubstr("C: MAIL FROM:<f@x.com>\nCLOSED 1"));
  EXPECT_THAT(transcript.substr(second), HasSubstr(envelope));
}

// The close rule now applies each time, so the one restart is used up and the second close becomes
// the error. Waiting for two closes before looking for a third connection keeps the check from
// running too early.
TEST_P(ClosedAtMailFromTest, GivesUpWhenClosedAgain) {
  ScriptedSmtpPeer peer(ClosingAtMailFrom(GetParam(), false));
  const auto error = Send(ScriptedOptions(peer), peer.ca_file(), TestMessage());
  ASSERT_FALSE(error.ok());
  EXPECT_THAT(error->text, HasSubstr("MAIL FROM: smtp: read from 127.0.0.1:"));
  EXPECT_THAT(error->text, HasSubstr("connection closed by the server"));
  EXPECT_THAT(Finished(peer, 2), Not(HasSubstr("CONNECT 3")));
}

INSTANTIATE_TEST_SUITE_P(Channels, ClosedAtMailFromTest,
                         testing::Values(Channel::kPlain, Channel::kTls), [](const auto& info) {
                           return info.param == Channel::kTls ? "Tls" : "Plain";
                         });

// One dialog with the scripted peer: delivered when `want_error` is empty, else failed with it.
struct DialogCase {
  std::string name;
  // Tried before the standard rules of Script.
  std::vector<ScriptRule> rules;
  // The reply to EHLO, unless `rules` has an EHLO entry of its own, which then hides this one.
  std::vector<std::string> ehlo;
  std::string want_error;                   // empty: the mail is delivered
  // Matched as substrings; an entry may join several lines with line breaks to pin their order,
  // and may end in one to rule out trailing parameters.
  std::vector<std::string> want_lines;      // in the transcript
  std::vector<std::string> unwanted_lines;  // never in the transcript
  // Cases that set io_timeout repeat this default, because the members are initialised by
  // position.
  std::vector<std::string> greeting = {"220 scripted peer"};
  std::chrono::milliseconds io_timeout = 5s;
};

void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class ScriptedDialogTest : public testing::TestWithParam<DialogCase> {};

TEST_P(ScriptedDialogTest, FollowsTheScript) {
  SmtpScript script = Script(GetParam().rules, GetParam().ehlo);
  script.greeting = GetParam().greeting;
  ScriptedSmtpPeer peer(script);
  SmtpOptions options = ScriptedOptions(peer);
  options.io_timeout = GetParam().io_timeout;
  // No CA is needed: no case in this suite completes a TLS handshake.
  const auto error = Send(options, "", TestMessage());
  if (GetParam().want_error.empty()) {
    ASSERT_TRUE(error.ok()) << error->text << "\n" << peer.Transcript();
  } else {
    ASSERT_FALSE(error.ok()) << peer.Transcript();
    EXPECT_THAT(error->text, HasSubstr(GetParam().want_error));
    ExpectNoSecret(error->text);
  }
  const std::string transcript = Finished(peer);
  for (const auto& line : GetParam().want_lines) EXPECT_THAT(transcript, HasSubstr(line));
  for (const auto& line : GetParam().unwanted_lines) {
    EXPECT_THAT(transcript, Not(HasSubstr(line)));
  }
}

// The challenges are the replies and the client's encoded answers are the patterns, so a wrong or
// misplaced answer matches no rule and never reaches 235.
const std::vector<ScriptRule> kLoginRules = {{.match = "AUTH LOGIN", .reply = {kUsernameChallenge}},
                                             {.match = kUserB64, .reply = {kPasswordChallenge}},
                                             {.match = kPasswordB64, .reply = {"235 ok"}}};

// HeloFallback and NoAuthOfferedNoAuth have credentials set and still deliver without AUTH, as the
// server advertised none. CramMd5Preferred lists the chosen mechanism last. MultiLineReplies makes
// the client read through every "250-" line up to the one with a space; stopping early would take
// a leftover line for the next reply. In the last case the To header keeps all three addresses
// while the envelope has two, and ".dot line" travels as "..dot line".
INSTANTIATE_TEST_SUITE_P(
    Delivered, ScriptedDialogTest,
    testing::Values(
        // Plain text is acceptable to a loopback address: 127.0.0.1.
        DialogCase{"PlainLoginGetsPlain",
                   {{.match = "AUTH PLAIN", .reply = {"235 ok"}}},
                   {"250-peer", "250 AUTH PLAIN LOGIN"},
                   "",
                   {std::string("C: AUTH PLAIN ") + kPlainResponse + "\nC: MAIL FROM:<f@x.com>\n"}},
        DialogCase{
            "LoginAloneGetsLogin",
            kLoginRules,
            {"250-peer", "250 AUTH LOGIN"},
            "",
            {std::string("C: AUTH LOGIN\nC: ") + kUserB64 + "\nC: " + kPasswordB64 + "\nC: MAIL"}},
        DialogCase{"CramMd5Preferred",
                   {{.match = "AUTH CRAM-MD5", .reply = {kCramChallenge}},
                    {.match = kCramResponse, .reply = {"235 ok"}}},
                   {"250-peer", "250 AUTH LOGIN PLAIN CRAM-MD5"},
                   "",
                   {std::string("C: AUTH CRAM-MD5\nC: ") + kCramResponse + "\nC: MAIL"}},
        DialogCase{"EightBitMimeOffered",
                   {},
                   {"250-peer", "250 8BITMIME"},
                   "",
                   {"C: MAIL FROM:<f@x.com> BODY=8BITMIME\n"}},
        DialogCase{
            "EightBitMimeAbsent", {}, {"250 peer"}, "", {"C: MAIL FROM:<f@x.com>\n"}, {"BODY="}},
        DialogCase{"NoAuthOfferedNoAuth",
                   {},
                   {"250-peer", "250 SIZE 1000"},
                   "",
                   {"C: EHLO localhost\nC: MAIL FROM"},
                   {"C: AUTH"}},
        DialogCase{"HeloFallback",
                   {{.match = "EHLO", .reply = {"502 not implemented"}},
                    {.match = "HELO", .reply = {"250 hello"}}},
                   {"250 peer"},
                   "",
                   {"C: EHLO localhost\nC: HELO localhost\nC: MAIL FROM:<f@x.com>\n"},
                   {"C: AUTH"}},
        DialogCase{"MultiLineReplies",
                   {{.match = "MAIL FROM:", .reply = {"250-sender", "250-is", "250 ok"}}},
                   {"250-peer", "250-SIZE 100", "250-PIPELINING", "250 8BITMIME"},
                   "",
                   {"C: MAIL FROM:<f@x.com> BODY=8BITMIME\nC: RCPT TO:<a@x.com>\n"},
                   {},
                   {"220-first", "220-second", "220 ready"}},
        DialogCase{"DotStuffedAndDistinctRecipients",
                   {},
                   {"250 peer"},
                   "",
                   {"C: RCPT TO:<a@x.com>\nC: RCPT TO:<b@y.com>\nC: DATA\n",
                    "D: To: a@x.com, b@y.com, a@x.com\n", "D: ..dot line\n"},
                   {"C: RCPT TO:<a@x.com>\nC: RCPT TO:<b@y.com>\nC: RCPT"}}),
    [](const auto& info) { return info.param.name; });

// One refused recipient stops the delivery before DATA, so nobody gets a partial mailing. A
// refusal after the message body counts as failure too. TricklingServer sends 24 bytes, line ends
// included, at 25ms each, about 600ms in all: each gap is short but the total passes 300ms, so the
// limit must cover the whole reply and not restart per read. HugeReplyLine sends over a million
// characters to show that reading stops at the 4096-byte cap. CodeChangesWithinReply opens with
// 250 and closes with 550, which must not be taken for either.
INSTANTIATE_TEST_SUITE_P(
    Failed, ScriptedDialogTest,
    testing::Values(
        DialogCase{"RefusedRecipient",
                   {{.match = "RCPT TO:<b@y.com>", .reply = {"550 5.1.1 no such user"}}},
                   {"250 peer"},
                   "550 5.1.1 no such user",
                   {"C: RCPT TO:<a@x.com>", "C: RCPT TO:<b@y.com>", "C: QUIT"},
                   {"C: DATA"}},
        DialogCase{"RefusedSender",
                   {{.match = "MAIL FROM:", .reply = {"553 not you"}}},
                   {"250 peer"},
                   "MAIL FROM refused: 553 not you",
                   {"C: QUIT"},
                   {"C: RCPT"}},
        DialogCase{
            "MessageRefused",
            {{.match = "DATA", .reply = {"354 go"}, .action = "data", .after = {"554 5.6.0 spam"}}},
            {"250 peer"},
            "554 5.6.0 spam",
            {"C: QUIT"}},
        DialogCase{"GreetingNot220",
                   {},
                   {"250 peer"},
                   "greeting refused: 554 go away",
                   {},
                   {"C: EHLO"},
                   {"554 go away"}},
        DialogCase{"UnknownMechanismGetsPlain",
                   {{.match = "AUTH PLAIN", .reply = {"504 5.5.4 unrecognised"}}},
                   {"250-peer", "250 AUTH XOAUTH2"},
                   "AUTH PLAIN refused: 504",
                   {"C: AUTH PLAIN ", "C: *", "C: QUIT"},
                   {"C: MAIL"}},
        DialogCase{"UnexpectedLoginChallenge",
                   {{.match = "AUTH LOGIN", .reply = {"334 V2hvIGFyZSB5b3U/"}}},
                   {"250-peer", "250 AUTH LOGIN"},
                   "unexpected challenge",
                   {"C: AUTH LOGIN\nC: *\nC: QUIT"},
                   {"C: MAIL"}},
        DialogCase{"HugeReplyLine",
                   {{.match = "EHLO", .raw = "250 " + std::string(1 << 20, 'x') + "\r\n"}},
                   {"250 peer"},
                   "longer than 4096 bytes",
                   {"C: EHLO localhost"},
                   {"C: MAIL"}},
        DialogCase{"SilentServer",
                   {{.match = "EHLO", .action = "silent"}},
                   {"250 peer"},
                   "EHLO: smtp: read from 127.0.0.1:",
                   {"C: EHLO localhost"},
                   {"C: MAIL"},
                   {"220 scripted peer"},
                   kShortTimeout},
        // Every byte comes well within the time-out, the whole reply does not.
        DialogCase{"TricklingServer",
                   {{.match = "EHLO", .reply = {"250-peer", "250 8BITMIME"}, .trickle_ms = 25}},
                   {"250 peer"},
                   ": timed out after 300ms",
                   {"C: EHLO localhost"},
                   {"C: MAIL"},
                   {"220 scripted peer"},
                   kShortTimeout},
        // The server agrees to STARTTLS and then never answers the handshake.
        DialogCase{"TlsHandshakeStalls",
                   {{.match = "STARTTLS", .reply = {"220 go ahead"}, .action = "stall"}},
                   {"250-peer", "250 STARTTLS"},
                   ": timed out after 300ms",
                   {"C: STARTTLS"},
                   {"C: MAIL"},
                   {"220 scripted peer"},
                   kShortTimeout},
        DialogCase{"CodeChangesWithinReply",
                   {{.match = "EHLO", .reply = {"250-peer", "550 oops"}}},
                   {"250 peer"},
                   "malformed reply",
                   {"C: EHLO localhost"},
                   {"C: MAIL"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace platform::mail
