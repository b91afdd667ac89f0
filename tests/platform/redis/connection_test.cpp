#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/redis/connection.hpp"
#include "redis_server.hpp"
#include "scripted_resp_peer.hpp"
#include "support.hpp"

namespace platform::redis {
namespace {

using testing_support::RedisServer;
using testing_support::ScriptedRespPeer;
using Action = ScriptedRespPeer::Action;

Connection MustDial(const std::string& address) {
  auto connection = Connection::Dial(address);
  EXPECT_TRUE(connection.ok()) << connection.error().text;
  if (!connection) return Connection::Failed(connection.error());
  return std::move(*connection);
}

TEST(ConnectionTest, ArgumentsAreBinarySafe) {
  RedisServer server;
  Connection connection = MustDial(server.address());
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
  ScriptedRespPeer peer({{"ZREVRANGE", {Action::Reply("*0\r\n")}}});
  Connection connection = MustDial(peer.address());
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
  EXPECT_EQ(wrong.error().text.rfind("WRONGTYPE", 0), 0u) << wrong.error().text;
  auto echo = connection.Do("ECHO", {"again"});
  ASSERT_TRUE(echo.ok()) << echo.error().text;
  EXPECT_EQ(echo->text, "again");
  EXPECT_FALSE(connection.broken());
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
  EXPECT_EQ(second.error().text, first.error().text);
  ASSERT_TRUE(connection.broken());

  Connection marker = MustDial(peer.address());
  ASSERT_TRUE(marker.Do("ECHO", {"marker"}).ok());
  ASSERT_TRUE(peer.WaitForCommands(2));
  std::vector<ScriptedRespPeer::Command> commands = peer.Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].connection, 0);
  EXPECT_EQ(commands[1].words[0], "ECHO");
}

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
           Case{refused, "dial tcp " + refused + ": Connection refused"},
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

}  // namespace
}  // namespace platform::redis
