/*
 * Drives a Stream over real loopback connections to a TlsPeer, in plain text and under TLS, and
 * compares both the echoed bytes and the exact error texts. A test connects with To, may then
 * upgrade the open connection with StartTls and a context from Trusting, and exchanges data
 * through EchoOf or single calls. One directory and one set of certificates serve the whole
 * StreamTest suite, while each handshake failure makes its own, because it needs other names in
 * the certificate.
 */
#include "platform/net/stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "support.hpp"
#include "test_certificates.hpp"
#include "tls_peer.hpp"

namespace platform::net {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::Eventually;
using testing_support::MakeClientCertificate;
using testing_support::MakeTestCertificates;
using testing_support::RefusingTcpPort;
using testing_support::TempDir;
using testing_support::TestCertificates;
using testing_support::TlsPeer;

// Long enough for any loopback answer, far shorter than a stall.
constexpr auto kShortBudget = 300ms;
// Bounds steps that are expected to succeed, so that a stall ends as a failure with a text; a
// passing run does not wait it out.
constexpr auto kBudget = 10s;

// The cast narrows without a check, so the port must fit 16 bits: 65536 would become 0. The label
// is the "test: " in front of the error texts expected below.
StreamOptions To(int port, std::string host = "127.0.0.1") {
  return StreamOptions{
      .host = std::move(host), .port = static_cast<uint16_t>(port), .label = "test"};
}

// Adds `ca_file` to the system roots; an empty path leaves the system roots alone, which the
// WrongCa case needs. It throws because gtest's ASSERT macros work only in functions that return
// void.
TlsClientContext Trusting(const std::string& ca_file) {
  auto tls = TlsClientContext::WithSystemRoots();
  if (!tls) throw std::runtime_error(tls.error().text);
  if (!ca_file.empty()) {
    if (auto error = tls->AddRootsFrom(ca_file); !error.ok()) throw std::runtime_error(error->text);
  }
  return std::move(*tls);
}

// Writes `text` and reads until as many bytes came back.
std::string EchoOf(Stream& stream, const std::string& text, Deadline deadline) {
  // A failure is returned as text in place of the echo, so a caller's one comparison shows the
  // cause, and the client certificate test can search it for the server's refusal.
  if (auto error = stream.Write(text, deadline); !error.ok()) return "write failed: " + error->text;
  std::string back;
  char buffer[256];
  // A read may deliver only part of the text, so pieces are gathered until the length is reached:
  // six bytes arriving as two and four take two rounds.
  while (back.size() < text.size()) {
    auto n = stream.ReadSome(buffer, deadline);
    if (!n) return "read failed: " + n.error().text;
    back.append(buffer, *n);
  }
  return back;
}

class StreamTest : public testing::Test {
 protected:
  // Runs once, before the suite's first test. The directory comes first because the certificates
  // are made in it, and the teardown deletes in the reverse order. The two names cover both hosts
  // that the TLS echo test dials.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    certificates_ =
        new TestCertificates(MakeTestCertificates(dir_->path(), {"localhost", "127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete certificates_;
    delete dir_;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite. Being plain pointers, they keep the
  // objects out of static construction and destruction.
  static TempDir* dir_;
  static TestCertificates* certificates_;
};
TempDir* StreamTest::dir_ = nullptr;
TestCertificates* StreamTest::certificates_ = nullptr;

TEST_F(StreamTest, PlainEchoAndThePeersClose) {
  TlsPeer peer({});
  auto stream = Stream::Connect(To(peer.port()));
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_EQ(stream->where(), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_FALSE(stream->tls());
  EXPECT_EQ(EchoOf(*stream, "hello\n", Deadline::After(kBudget)), "hello\n");
  EXPECT_EQ(EchoOf(*stream, "no end\n", Deadline::Never()), "no end\n");
  // Both echoes were read to the last byte and the peer is still there, so the answer must be no;
  // without this check the yes further down would prove little.
  EXPECT_FALSE(stream->PeerClosedOrSpoke());

  ASSERT_TRUE(stream->Write("CLOSE\n", Deadline::After(kBudget)).ok());
  ASSERT_TRUE(peer.WaitFor("CLOSED 1"));
  // The peer's own report of the close may run ahead of what the client's socket shows, hence the
  // polling.
  EXPECT_TRUE(Eventually([&] { return stream->PeerClosedOrSpoke(); }));
  char buffer[16];
  auto n = stream->ReadSome(buffer, Deadline::After(kBudget));
  // The end of the stream is an error and not a read of zero bytes, so a loop such as the one in
  // EchoOf cannot spin on a closed connection.
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text,
            "test: read from " + stream->where() + ": connection closed by the server");
  EXPECT_TRUE(stream->closed_by_peer());
}

TEST_F(StreamTest, UnaskedBytesMakeTheConnectionUnfitForReuse) {
  TlsPeer peer({});
  auto stream = Stream::Connect(To(peer.port()));
  ASSERT_TRUE(stream) << stream.error().text;
  // The echo comes back without being read: to the stream it is something the peer said unasked.
  ASSERT_TRUE(stream->Write("x", Deadline::After(kBudget)).ok());
  EXPECT_TRUE(Eventually([&] { return stream->PeerClosedOrSpoke(); }));
  // PeerClosedOrSpoke answers yes for two causes; this flag tells them apart, and here only unread
  // data is the cause.
  EXPECT_FALSE(stream->closed_by_peer());
}

TEST_F(StreamTest, RefusedConnect) {
  RefusingTcpPort refusing;
  auto stream = Stream::Connect(To(refusing.port()));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().text, "test: connect " + refusing.address() + ": connection refused");
}

TEST_F(StreamTest, TlsEchoByNameAndByAddress) {
  TlsPeer peer({.certificates = *certificates_});
  const TlsClientContext tls = Trusting(certificates_->ca_file.string());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto stream = Stream::Connect(To(peer.port(), host));
    ASSERT_TRUE(stream) << stream.error().text;
    ASSERT_TRUE(stream->StartTls(tls, Deadline::After(kBudget)).ok());
    EXPECT_TRUE(stream->tls());
    EXPECT_EQ(EchoOf(*stream, "over TLS\n", Deadline::After(kBudget)), "over TLS\n");
    // After the exchange the session tickets of TLS 1.3 have come and gone: records that carry
    // no data, which must not make the connection look used.
    EXPECT_FALSE(stream->PeerClosedOrSpoke());
    ASSERT_TRUE(stream->Write("CLOSE\n", Deadline::After(kBudget)).ok());
    EXPECT_TRUE(Eventually([&] { return stream->PeerClosedOrSpoke(); }));
  }
}

// One way for certificate verification to fail, with the text expected in the parentheses at the
// end of the error.
struct HandshakeCase {
  std::string name;
  std::vector<std::string> certificate_names;
  bool trust_test_ca;
  std::string host;
  std::string want_reason;
};

// gtest finds this by argument-dependent lookup and prints the name instead of the struct's bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class HandshakeFailureTest : public testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeFailureTest, NamesTheVerifyError) {
  const HandshakeCase& c = GetParam();
  TempDir dir;
  const TestCertificates certificates = MakeTestCertificates(dir.path(), c.certificate_names);
  TlsPeer peer({.certificates = certificates});
  const TlsClientContext tls = Trusting(c.trust_test_ca ? certificates.ca_file.string() : "");
  auto stream = Stream::Connect(To(peer.port(), c.host));
  // The TCP connection has to succeed, otherwise the error below would not come from the
  // handshake.
  ASSERT_TRUE(stream) << stream.error().text;
  auto error = stream->StartTls(tls, Deadline::After(kBudget));
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error->text, "test: TLS handshake with " + stream->where() +
                             ": certificate verify failed (" + c.want_reason + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Stream, HandshakeFailureTest,
    testing::Values(
        HandshakeCase{
            "WrongCa", {"localhost"}, false, "localhost", "unable to get local issuer certificate"},
        HandshakeCase{"WrongName", {"other.example"}, true, "localhost", "hostname mismatch"},
        HandshakeCase{"WrongAddress", {"localhost"}, true, "127.0.0.1", "IP address mismatch"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StreamTest, SilentPeerTimesOutAndTheStreamIsClosed) {
  TlsPeer peer({.mode = TlsPeer::Mode::kSilent});
  auto stream = Stream::Connect(To(peer.port()));
  ASSERT_TRUE(stream) << stream.error().text;
  char buffer[16];
  // The peer never answers, so the read uses up its budget. The error names the budget that was
  // given, not the time that went by, which is why an exact comparison works.
  auto n = stream->ReadSome(buffer, Deadline::After(kShortBudget));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text, "test: read from " + stream->where() + ": timed out after 300ms");
  // Closing matters because an answer that came late could otherwise be taken for the reply to a
  // later request.
  EXPECT_FALSE(stream->open());
  // Later calls fail at once instead of waiting again.
  auto again = stream->Write("x", Deadline::Never());
  ASSERT_FALSE(again.ok());
  // This is the text for EBADF: the descriptor is gone, so the call returns although its deadline
  // is Never.
  EXPECT_EQ(again->text, "test: write to " + stream->where() + ": bad file descriptor");
}

TEST_F(StreamTest, SilentPeerTimesTheHandshakeOut) {
  TlsPeer peer({.mode = TlsPeer::Mode::kSilent});
  const TlsClientContext tls = Trusting(certificates_->ca_file.string());
  auto stream = Stream::Connect(To(peer.port()));
  ASSERT_TRUE(stream) << stream.error().text;
  // The context trusts the right CA, so silence is the only thing that can fail here. A handshake
  // cut short cannot be resumed, and the stream is closed as after a late read.
  auto error = stream->StartTls(tls, Deadline::After(1s));
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error->text, "test: TLS handshake with " + stream->where() + ": timed out after 1s");
  EXPECT_FALSE(stream->open());
}

TEST_F(StreamTest, EarlierDeadlineKeepsItsBudget) {
  const Deadline near = Deadline::After(1s);
  const Deadline far = Deadline::After(1min);
  // The budget travels with the deadline that was picked, so a time-out names the limit that ran
  // out. One second wins against one minute in either order, and Never loses to a real deadline.
  EXPECT_EQ(Deadline::Earlier(near, far).budget, 1s);
  EXPECT_EQ(Deadline::Earlier(far, near).budget, 1s);
  EXPECT_EQ(Deadline::Earlier(Deadline::Never(), far).budget, 1min);
  EXPECT_FALSE(Deadline::Never().passed());
  // Whole seconds are printed as seconds and not turned into minutes; 1500ms is not a whole number
  // of seconds and stays in milliseconds.
  EXPECT_EQ(BudgetText(60s), "60s");
  EXPECT_EQ(BudgetText(1500ms), "1500ms");
}

TEST_F(StreamTest, ClientCertificateIsPresentedWhenAsked) {
  const auto client = MakeClientCertificate(dir_->path(), *certificates_, "reporting-client");
  // Naming a client CA makes this peer demand a certificate; the peers of the other tests accept
  // clients without one.
  TlsPeer peer({.certificates = *certificates_, .client_ca_file = certificates_->ca_file.string()});

  // Without a certificate the server refuses; under TLS 1.3 that shows after the handshake: as
  // the server's alert at the first read, or, when the server's close overtakes the client's
  // first write, as a reset of the connection. Either way no echo comes.
  {
    const TlsClientContext tls = Trusting(certificates_->ca_file.string());
    auto stream = Stream::Connect(To(peer.port(), "localhost"));
    ASSERT_TRUE(stream) << stream.error().text;
    std::string result;
    // Whichever step fails first supplies the text. Were the echo to come back, the result would
    // be "x\n", which matches neither expected part.
    if (auto error = stream->StartTls(tls, Deadline::After(kBudget)); !error.ok()) {
      result = error->text;
    } else {
      result = EchoOf(*stream, "x\n", Deadline::After(kBudget));
    }
    EXPECT_THAT(result, testing::AnyOf(HasSubstr("certificate required"),
                                       HasSubstr("connection reset by peer")));
  }

  TlsClientContext tls = Trusting(certificates_->ca_file.string());
  ASSERT_TRUE(tls.UseClientCertificate(client.cert_file.string(), client.key_file.string()).ok());
  auto stream = Stream::Connect(To(peer.port(), "localhost"));
  ASSERT_TRUE(stream) << stream.error().text;
  ASSERT_TRUE(stream->StartTls(tls, Deadline::After(kBudget)).ok());
  EXPECT_EQ(EchoOf(*stream, "mutual\n", Deadline::After(kBudget)), "mutual\n");
  // The peer reports the name it read, which proves that the certificate was presented and not
  // merely loaded.
  EXPECT_TRUE(peer.WaitFor("PEER reporting-client"));
}

TEST_F(StreamTest, ContextFileErrorsNameTheCause) {
  const auto client = MakeClientCertificate(dir_->path(), *certificates_, "other-client");
  const std::string missing = (dir_->path() / "missing.pem").string();
  const std::string not_pem = (dir_->path() / "not.pem").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(not_pem) << "not a certificate\n";
  TlsClientContext tls = Trusting("");

  auto roots = tls.AddRootsFrom(missing);
  ASSERT_FALSE(roots.ok());
  EXPECT_EQ(roots->text, "no such file or directory");
  roots = tls.AddRootsFrom(not_pem);
  ASSERT_FALSE(roots.ok());
  EXPECT_EQ(roots->text, "holds no PEM certificate");

  struct Case {
    std::string certificate, key, want;
  };
  // In each of the first four rows one file is good and the other bad, so the prefix must name the
  // right one. The last row pairs two well-formed files, the client's certificate with the suite's
  // key, and only their match fails.
  for (const Case& c : std::vector<Case>{
           {missing, client.key_file.string(), "certificate: no such file or directory"},
           {not_pem, client.key_file.string(), "certificate: holds no PEM certificate"},
           {client.cert_file.string(), missing, "key: no such file or directory"},
           {client.cert_file.string(), not_pem, "key: holds no unencrypted PEM private key"},
           {client.cert_file.string(), certificates_->key_file.string(),
            "key: does not belong to the certificate"},
       }) {
    auto error = tls.UseClientCertificate(c.certificate, c.key);
    ASSERT_FALSE(error.ok()) << c.want;
    EXPECT_EQ(error->text, c.want);
  }
}

}  // namespace
}  // namespace platform::net
