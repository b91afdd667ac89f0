// The service's pool against a real redis-server: what its dial procedure sends, what a refused
// password or a stopped server does to a run, and that every run has a connection of its own.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "redis_server.hpp"
#include "scripted_resp_peer.hpp"
#include "service/conf/redis_conf.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::RedisServer;
using testing_support::ScriptedRespPeer;

constexpr const char* kPassword = "s3cret pass";

using testing_support::Eventually;

// One run: borrow, one command, hand back. Returns the reply text or the error text.
std::string OneRun(platform::redis::Pool& pool, const std::string& token) {
  platform::redis::PooledConnection connection = pool.Get();
  auto reply = connection->Do("ECHO", {token});
  return reply ? reply->text : "error: " + reply.error().text;
}

TEST(RedisPoolTest, EmptyPasswordSendsNothingBeforeTheFirstCommand) {
  ScriptedRespPeer peer({{"ECHO", {ScriptedRespPeer::Action::Reply("$2\r\nhi\r\n")}}});
  auto pool = conf::newPool(peer.address(), "");
  EXPECT_EQ(OneRun(*pool, "hi"), "hi");
  ASSERT_TRUE(peer.WaitForCommands(1));
  ASSERT_EQ(peer.Commands().size(), 1u);
  EXPECT_EQ(peer.Commands()[0].words, (std::vector<std::string>{"ECHO", "hi"}));
}

TEST(RedisPoolTest, PasswordIsSentAsAuthOnEveryDial) {
  RedisServer server({.password = kPassword});
  server.ResetStats();
  auto pool = conf::newPool(server.address(), kPassword);
  EXPECT_EQ(OneRun(*pool, "one"), "one");
  EXPECT_EQ(OneRun(*pool, "two"), "two");
  EXPECT_EQ(server.CommandCalls("auth"), 2);
}

TEST(RedisPoolTest, RefusedPasswordFailsTheFirstCommandAndFreesTheSlot) {
  RedisServer server({.password = kPassword});
  auto pool = conf::newPool(server.address(), "wrong");
  for (int run = 0; run < 2; ++run) {
    platform::redis::PooledConnection connection = pool->Get();
    EXPECT_EQ(pool->active(), 0u);
    auto reply = connection->Do("ECHO", {"x"});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text.rfind("WRONGPASS", 0), 0u) << reply.error().text;
  }
  EXPECT_TRUE(Eventually([&] { return server.OtherClients() == 0; }));
}

TEST(RedisPoolTest, StoppedServerFailsRunsUntilItIsBack) {
  RedisServer server;
  auto pool = conf::newPool(server.address(), "");
  EXPECT_EQ(OneRun(*pool, "before"), "before");
  server.Stop();
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(OneRun(*pool, "down"),
              "error: dial tcp " + server.address() + ": Connection refused");
  }
  EXPECT_EQ(pool->active(), 0u);
  server.Start();
  EXPECT_EQ(OneRun(*pool, "after"), "after");
  EXPECT_EQ(OneRun(*pool, "again"), "again");
  EXPECT_EQ(pool->active(), 0u);
}

// Two runs: two TCP connections (two client addresses in MONITOR), both closed afterwards, and
// no PING (the pool keeps nothing idle to test).
TEST(RedisPoolTest, EveryRunHasItsOwnConnectionAndNoPing) {
  RedisServer server;
  auto monitor = server.Monitor();
  auto pool = conf::newPool(server.address(), "");
  EXPECT_EQ(OneRun(*pool, "run-one"), "run-one");
  EXPECT_EQ(OneRun(*pool, "run-two"), "run-two");
  ASSERT_TRUE(monitor->Mark(server, "marker"));

  std::set<std::string> clients;
  for (const std::string& line : monitor->Lines()) {
    EXPECT_EQ(line.find("\"PING\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"ping\""), std::string::npos) << line;
    if (line.find("\"run-") == std::string::npos) continue;
    const size_t open = line.find('[');
    clients.insert(line.substr(open, line.find(']') - open));
  }
  EXPECT_EQ(clients.size(), 2u);
  EXPECT_TRUE(Eventually([&] { return server.OtherClients() == 0; }));
}

platform::base::Result<std::shared_ptr<const platform::net::TlsClientContext>> Trusting(
    const std::string& ca_file) {
  auto tls = platform::net::TlsClientContext::WithSystemRoots();
  if (!tls) return tls.error();
  if (auto error = tls->AddRootsFrom(ca_file); !error.ok()) return *error;
  return std::make_shared<const platform::net::TlsClientContext>(std::move(*tls));
}

// An ACL user logs in with AUTH <user> <password>; a wrong user fails the run with the
// server's text, and the slot is free again.
TEST(RedisPoolTest, AclUserLogsInWithItsName) {
  RedisServer server({.acl_users = {{"reporter", "on", ">user-pass", "~*", "+echo"}}});
  server.ResetStats();
  auto pool =
      conf::newPool(server.address(), conf::RedisDial{.user = "reporter", .password = "user-pass"});
  EXPECT_EQ(OneRun(*pool, "as reporter"), "as reporter");
  EXPECT_EQ(server.CommandCalls("auth"), 1);
  EXPECT_EQ(server.Command({"ACL", "LOG"}).elements.size(), 0u);

  auto wrong =
      conf::newPool(server.address(), conf::RedisDial{.user = "nobody", .password = "user-pass"});
  EXPECT_EQ(OneRun(*wrong, "x"),
            "error: WRONGPASS invalid username-password pair or user is disabled.");
  EXPECT_EQ(wrong->active(), 0u);
}

// The pool dials anew for every run, so a TLS Redis that restarts costs the runs while it is
// down and no more.
TEST(RedisPoolTest, TlsPoolReconnectsAfterARestart) {
  RedisServer server({.tls = true});
  auto tls = Trusting(server.certificates().ca_file.string());
  ASSERT_TRUE(tls) << tls.error().text;
  const std::string address = "localhost:" + std::to_string(server.tls_port());
  auto pool = conf::newPool(address, conf::RedisDial{.tls = *tls});
  EXPECT_EQ(OneRun(*pool, "before"), "before");
  server.Stop();
  EXPECT_EQ(OneRun(*pool, "down"), "error: dial tcp " + address + ": Connection refused");
  EXPECT_EQ(pool->active(), 0u);
  server.Start();
  EXPECT_EQ(OneRun(*pool, "after"), "after");
  EXPECT_EQ(pool->active(), 0u);
}

// A connection that a deadline broke is not handed out again: the next run dials anew.
TEST(RedisPoolTest, ConnectionBrokenByItsDeadlineIsDropped) {
  ScriptedRespPeer peer({{"GET", {ScriptedRespPeer::Action::Hang()}},
                         {"ECHO", {ScriptedRespPeer::Action::Reply("$2\r\nok\r\n")}}});
  auto pool = conf::newPool(peer.address(), "");
  {
    platform::redis::PooledConnection connection = pool->Get();
    connection->SetDeadline(std::chrono::steady_clock::now() + 200ms);
    auto hung = connection->Do("GET", {"k"});
    ASSERT_FALSE(hung.ok());
    EXPECT_EQ(hung.error().code, ETIMEDOUT);
  }
  EXPECT_EQ(pool->active(), 0u);
  EXPECT_EQ(OneRun(*pool, "ok"), "ok");
  ASSERT_TRUE(peer.WaitForCommands(2));
  const auto commands = peer.Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].connection, 1);
}

}  // namespace
