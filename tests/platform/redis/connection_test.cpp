/*
 * Checks a Redis Connection from dialling to failure, against a RedisServer where real replies
 * matter and against a ScriptedRespPeer where a fault, a silence or a record of the received
 * commands is needed. The rule behind most tests is that an error reply leaves the connection
 * usable, while a lost connection, a malformed reply or a time-out breaks it for good. To show
 * that a broken connection sends nothing, a test sends a marker on a second connection and then
 * looks at what the peer recorded. The TLS tests repeat the exchange with good, untrusted and
 * missing certificates.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "platform/redis/connection.hpp"
#include "redis_server.hpp"
#include "scripted_resp_peer.hpp"
#include "support.hpp"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::Eventually;
using testing_support::RedisServer;
using testing_support::ScriptedRespPeer;
using Action = ScriptedRespPeer::Action;

// Returns a value, so it cannot use ASSERT. A failed dial is recorded and handed back as a
// Connection that carries the error, so the caller's first Do fails with the same text and no
// empty result is dereferenced.
Connection MustDial(const std::string& address) {
  auto connection = Connection::Dial(address);
  EXPECT_TRUE(connection.ok()) << connection.error().text;
  if (!connection) return Connection::Failed(connection.error());
  return std::move(*connection);
}

TEST(ConnectionTest, ArgumentsAreBinarySafe) {
  RedisServer server;
  Connection connection = MustDial(server.address());
  // The length is explicit because a plain literal would end at the first NUL. Ten counts the nine
  // characters written and the literal's closing NUL. The "*1\r\n" inside looks like the head of a
  // RESP array and would upset a sender that did not prefix lengths.
  const std::string key("k\0 \r\n*1\r\n", 10);
  const std::string value("v\0\xff", 3);
  ASSERT_TRUE(connection.Do("SET", {key, value}).ok());
  EXPECT_EQ(server.Command({"GET", key}).text, value);
  auto got = connection.Do("GET", {key});
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->kind, Reply::Kind::kBulk);
  EXPECT_EQ(got->text, value);
}

TEST(ConnectionTest, SendsIntegersAsDecimalText) {
  // "*0\r\n" is an empty array, the shortest valid answer for this command. The script entry is in
  // upper case and still answers the lower-case command, while the record keeps the words as they
  // were sent.
  ScriptedRespPeer peer({{"ZREVRANGE", {Action::Reply("*0\r\n")}}});
  Connection connection = MustDial(peer.address());
  // The smallest int64_t is written as a subtraction because 9223372036854775808 alone does not
  // fit the type. It is also the one value whose negation overflows, which a hand-made conversion
  // to text can trip over.
  ASSERT_TRUE(connection.Do("zrevrange", {"k", 0, int64_t{-9223372036854775807 - 1}}).ok());
  ASSERT_TRUE(peer.WaitForCommands(1));
  EXPECT_EQ(peer.Commands()[0].words,
            (std::vector<std::string>{"zrevrange", "k", "0", "-9223372036854775808"}));
}

TEST(ConnectionTest, ErrorReplyLeavesConnectionUsable) {
  RedisServer server;
  server.Command({"RPUSH", "list", "a"});
  Connection connection = MustDial(server.address());
  auto wrong = connection.Do("GET", {"list"});
  ASSERT_FALSE(wrong.ok());
  // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of the
  // wording is the server's own.
  EXPECT_EQ(wrong.error().text.rfind("WRONGTYPE", 0), 0u) << wrong.error().text;
  auto echo = connection.Do("ECHO", {"again"});
  ASSERT_TRUE(echo.ok()) << echo.error().text;
  EXPECT_EQ(echo->text, "again");
  // broken() returns an error once the connection has failed, so ok() here means that it is still
  // usable.
  EXPECT_TRUE(connection.broken().ok());
}

struct BrokenCase {
  std::string name;
  Action first_reply;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenConnectionTest : public testing::TestWithParam<BrokenCase> {};

// A failed command closes the socket, and later commands fail at once without any traffic: the
// peer receives nothing more from that connection before a marker on another one.
TEST_P(BrokenConnectionTest, StaysBrokenWithoutTraffic) {
  ScriptedRespPeer peer({{"GET", {GetParam().first_reply}}, {"ECHO", {Action::Reply("+m\r\n")}}});
  Connection connection = MustDial(peer.address());
  auto first = connection.Do("GET", {"k"});
  ASSERT_FALSE(first.ok());
  auto second = connection.Do("GET", {"k"});
  ASSERT_FALSE(second.ok());
  // The second call repeats the first error, so a later caller sees the original cause and not a
  // complaint about a closed socket.
  EXPECT_EQ(second.error().text, first.error().text);
  ASSERT_FALSE(connection.broken().ok());

  Connection marker = MustDial(peer.address());
  ASSERT_TRUE(marker.Do("ECHO", {"marker"}).ok());
  ASSERT_TRUE(peer.WaitForCommands(2));
  std::vector<ScriptedRespPeer::Command> commands = peer.Commands();
  // The failed GET and the marker make two. Had the second GET been sent, it would have been
  // recorded as well, and either the count or the ECHO expected at index 1 would be wrong.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].connection, 0);
  EXPECT_EQ(commands[1].words[0], "ECHO");
}

// The two faults reach the client differently: one ends the connection with no reply, the other
// delivers bytes whose first letter is no RESP type.
INSTANTIATE_TEST_SUITE_P(Faults, BrokenConnectionTest,
                         testing::Values(BrokenCase{"PeerCloses", Action::Close()},
                                         BrokenCase{"ProtocolBreach",
                                                    Action::Reply("garbage\r\n")}),
                         [](const auto& info) { return info.param.name; });

TEST(ConnectionTest, DialErrorsNameTheAddress) {
  const testing_support::RefusingTcpPort refusing;
  const std::string refused = refusing.address();
  struct Case {
    std::string address;
    std::string error;
  };
  // Ports follow the one rule: digits from 1 to 65535 or a service name.
  for (const Case& c : {
           // The first two rows get as far as connecting, and the second shows that the error
           // keeps the host name as it was given. The "dial tcp address" rows fail on the text of
           // the address alone. 65536 is one above the highest port, and "+80" is refused although
           // many number parsers would accept the sign.
           Case{refused, "dial tcp " + refused + ": Connection refused"},
           Case{"localhost:" + std::to_string(refusing.port()),
                "dial tcp localhost:" + std::to_string(refusing.port()) + ": Connection refused"},
           Case{"no-port", "dial tcp address no-port: missing port in address"},
           Case{"127.0.0.1:0", "dial tcp address 127.0.0.1:0: port \"0\" out of range 1 to 65535"},
           Case{"127.0.0.1:65536",
                "dial tcp address 127.0.0.1:65536: port \"65536\" out of range 1 to 65535"},
           Case{"127.0.0.1:+80", "dial tcp address 127.0.0.1:+80: invalid port \"+80\""},
           Case{"127.0.0.1:", "dial tcp address 127.0.0.1:: missing port"},
           Case{"127.0.0.1:no-such-service",
                "dial tcp address 127.0.0.1:no-such-service: unknown service name "
                "\"no-such-service\""},
       }) {
    auto connection = Connection::Dial(c.address);
    ASSERT_FALSE(connection.ok()) << c.address;
    EXPECT_EQ(connection.error().text, c.error);
  }
}

TEST(ConnectionTest, FailedConnectionReturnsItsError) {
  Connection connection = Connection::Failed(base::Error{"dial tcp x: refused"});
  auto reply = connection.Do("GET", {"k"});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text, "dial tcp x: refused");
}

// A Do whose reply does not come by the deadline fails with the time-out, and the connection is
// broken for good: the next Do fails the same way at once, with no traffic.
TEST(ConnectionDeadlineTest, ReplyPastTheDeadlineBreaksTheConnection) {
  ScriptedRespPeer peer({{"GET", {Action::Hang()}}, {"ECHO", {Action::Reply("+m\r\n")}}});
  Connection connection = MustDial(peer.address());
  // The deadline is a point in time shared by the calls that follow: the first ECHO uses a little
  // of the 400ms and the GET waits out the rest.
  connection.SetDeadline(std::chrono::steady_clock::now() + 400ms);
  ASSERT_TRUE(connection.Do("ECHO", {"within"}).ok());
  auto hung = connection.Do("GET", {"k"});
  ASSERT_FALSE(hung.ok());
  // The clock is read shortly before SetDeadline runs, so the budget seen there can be just under
  // 400ms and be cut to 399.
  EXPECT_THAT(hung.error().text, testing::MatchesRegex("redis: read from " + peer.address() +
                                                       ": timed out after (399|400)ms"));
  EXPECT_EQ(hung.error().code, ETIMEDOUT);
  ASSERT_FALSE(connection.broken().ok());
  auto later = connection.Do("ECHO", {"after"});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().text, hung.error().text);

  Connection marker = MustDial(peer.address());
  ASSERT_TRUE(marker.Do("ECHO", {"marker"}).ok());
  ASSERT_TRUE(peer.WaitForCommands(3));
  const auto commands = peer.Commands();
  // The first ECHO and the GET came over connection 0, the marker over connection 1. If the ECHO
  // after the time-out had been sent, it would stand in the third place.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[2].connection, 1);
}

TEST(ConnectionDeadlineTest, DoAfterThePassedDeadlineSendsNothing) {
  ScriptedRespPeer peer({{"ECHO", {Action::Reply("+m\r\n")}}});
  Connection connection = MustDial(peer.address());
  const auto deadline = std::chrono::steady_clock::now() + 100ms;
  connection.SetDeadline(deadline);
  // Waits on the same clock that the deadline uses, so the next Do is certain to start too late.
  ASSERT_TRUE(Eventually([&] { return std::chrono::steady_clock::now() >= deadline; }));
  auto late = connection.Do("ECHO", {"late"});
  ASSERT_FALSE(late.ok());
  // The text has no "read from", unlike the time-out above, because this call gives up before it
  // reads.
  EXPECT_THAT(late.error().text,
              testing::MatchesRegex("redis: " + peer.address() + ": timed out after (99|100)ms"));
  EXPECT_FALSE(connection.broken().ok());

  Connection marker = MustDial(peer.address());
  ASSERT_TRUE(marker.Do("ECHO", {"marker"}).ok());
  ASSERT_TRUE(peer.WaitForCommands(1));
  const auto commands = peer.Commands();
  // The marker is the only command, yet its connection has number 1: the first dial was counted
  // although it never sent anything.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].connection, 1);
}

TEST(ConnectionDeadlineTest, NoDeadlineAgainLeavesTheConnectionWaiting) {
  RedisServer server;
  Connection connection = MustDial(server.address());
  connection.SetDeadline(std::chrono::steady_clock::now() + 1h);
  // An empty optional removes the limit set just before, and the connection must go on working
  // without one.
  connection.SetDeadline(std::nullopt);
  auto echo = connection.Do("ECHO", {"x"});
  ASSERT_TRUE(echo.ok()) << echo.error().text;
  EXPECT_EQ(echo->text, "x");
}

// TLS from the first byte, against redis-server's --tls-port.
class TlsConnectionTest : public testing::Test {
 protected:
  // An empty `ca_file` leaves only the system roots, which do not include the test server's CA.
  // Errors are thrown because a function that returns a value cannot use ASSERT.
  static net::TlsClientContext Context(const std::string& ca_file) {
    auto tls = net::TlsClientContext::WithSystemRoots();
    if (!tls) throw std::runtime_error(tls.error().text);
    if (!ca_file.empty()) {
      if (auto error = tls->AddRootsFrom(ca_file); !error.ok())
        throw std::runtime_error(error->text);
    }
    return std::move(*tls);
  }
};

TEST_F(TlsConnectionTest, CommandsGoOverTlsAndTheNameIsChecked) {
  RedisServer server({.tls = true});
  const net::TlsClientContext trusting = Context(server.certificates().ca_file.string());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // The options hold a pointer to the context, so the context has to outlive the dial. Both
    // hosts are tried because a name and an IP address are matched against different entries of
    // the certificate.
    auto connection = Connection::Dial(host + ":" + std::to_string(server.tls_port()),
                                       DialOptions{.tls = &trusting, .connect_timeout = 10s});
    ASSERT_TRUE(connection.ok()) << connection.error().text;
    auto echo = connection->Do("ECHO", {"secured"});
    ASSERT_TRUE(echo.ok()) << echo.error().text;
    EXPECT_EQ(echo->text, "secured");
  }
  const std::string address = "localhost:" + std::to_string(server.tls_port());
  const net::TlsClientContext system_only = Context("");
  // The same server and name as before with only the roots changed, so the failure must come from
  // the missing CA.
  auto wrong_ca = Connection::Dial(address, DialOptions{.tls = &system_only});
  ASSERT_FALSE(wrong_ca.ok());
  // redis-server sends its CA with the chain, so the verify error names a self-signed root.
  EXPECT_EQ(wrong_ca.error().text,
            "dial tcp " + address +
                ": TLS handshake: certificate verify failed (self-signed certificate in "
                "certificate chain)");
}

TEST_F(TlsConnectionTest, ClientCertificateForTlsAuthClients) {
  RedisServer server({.tls = true, .tls_auth_clients = true});
  const std::string address = "localhost:" + std::to_string(server.tls_port());
  const std::string ca = server.certificates().ca_file.string();

  const net::TlsClientContext without = Context(ca);
  std::string refused;
  auto connection = Connection::Dial(address, DialOptions{.tls = &without});
  // The refusal may show in the dial or in the first command, so both paths fill the same string.
  // "answered" matches neither expected text, so a command that got through fails the test.
  if (!connection) {
    refused = connection.error().text;
  } else {
    auto echo = connection->Do("ECHO", {"x"});
    refused = echo ? "answered" : echo.error().text;
  }
  // Under TLS 1.3 the client's handshake ends before the server has checked its certificate, so
  // the refusal comes with the first command: as the server's alert, or, when the server's close
  // overtakes the command, as a reset of the connection. Either way no answer comes.
  EXPECT_THAT(refused, testing::AnyOf(HasSubstr("certificate required"),
                                      HasSubstr("connection reset by peer")));

  net::TlsClientContext with = Context(ca);
  const auto client =
      testing_support::MakeClientCertificate(server.dir(), server.certificates(), "reporter");
  ASSERT_TRUE(with.UseClientCertificate(client.cert_file.string(), client.key_file.string()).ok());
  auto mutual = Connection::Dial(address, DialOptions{.tls = &with});
  ASSERT_TRUE(mutual.ok()) << mutual.error().text;
  // The context differs from the refused one only by the client certificate, so this answer shows
  // that its absence caused the refusal.
  auto echo = mutual->Do("ECHO", {"mutual"});
  ASSERT_TRUE(echo.ok()) << echo.error().text;
  EXPECT_EQ(echo->text, "mutual");
}

}  // namespace
}  // namespace platform::redis
