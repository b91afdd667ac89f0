/*
 * Tests that the pool limits how many connections are borrowed at once and gets each slot back
 * however a borrow ends. Get takes a slot and calls the dialer; destroying the PooledConnection
 * closes the connection and frees the slot. A handed-back connection is not reused, so the number
 * of dials grows with each borrow.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/fault/fault.hpp"
#include "platform/redis/pool.hpp"
#include "redis_server.hpp"
#include "support.hpp"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;
using testing_support::RedisServer;

using testing_support::Eventually;

// The address is copied into the dialer but the counter is held by reference, so the counter must
// outlive the pool. It goes up before the dial, so failed attempts count too.
Pool::Dialer CountingDialer(const std::string& address, std::atomic<int>& dials) {
  return [address, &dials]() -> base::Result<Connection> {
    ++dials;
    return Connection::Dial(address);
  };
}

TEST(PoolTest, BorrowerBeyondTheMaximumWaitsForAHandBack) {
  RedisServer server;
  std::atomic<int> dials = 0;
  Pool pool(CountingDialer(server.address(), dials), 2);
  // std::optional lets the test hand a connection back at a chosen moment with reset().
  std::optional<PooledConnection> first(pool.Get());
  std::optional<PooledConnection> second(pool.Get());

  std::atomic<bool> third_done = false;
  std::thread third = fault::StartThread("third-borrower", [&] {
    PooledConnection connection = pool.Get();
    EXPECT_TRUE(connection->Do("ECHO", {"third"}).ok());
    third_done = true;
  });
  // Marker: the third borrower is parked in the pool's wait, not on its way to it.
  ASSERT_TRUE(Eventually([&] { return pool.waiting() == 1; }));
  // Still 2: the waiting borrower has not dialled, as it has no slot yet.
  EXPECT_EQ(dials.load(), 2);
  EXPECT_FALSE(third_done.load());

  first.reset();
  third.join();
  EXPECT_TRUE(third_done.load());
  // The third borrower dialled for itself instead of taking over the first connection.
  EXPECT_EQ(dials.load(), 3);
  second.reset();
  EXPECT_EQ(pool.active(), 0u);
}

TEST(PoolTest, FailedDialGivesItsSlotBackAtOnce) {
  const testing_support::RefusingTcpPort refusing;
  const std::string refused = refusing.address();
  std::atomic<int> dials = 0;
  Pool pool(CountingDialer(refused, dials), 1);
  // The pool has one slot, so a slot lost in the first round would block Get in the second. Three
  // dials for three rounds also show that a failed dial is not remembered.
  for (int run = 0; run < 3; ++run) {
    PooledConnection connection = pool.Get();
    // The slot is already free while the failed connection is still in hand.
    EXPECT_EQ(pool.active(), 0u);
    auto reply = connection->Do("ECHO", {"x"});
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().text.find("dial tcp " + refused), std::string::npos)
        << reply.error().text;
  }
  EXPECT_EQ(dials.load(), 3);
}

TEST(PoolTest, HandBackClosesOnEveryWayOut) {
  RedisServer server;
  std::atomic<int> dials = 0;
  Pool pool(CountingDialer(server.address(), dials), 1);
  EXPECT_THROW(
      {
        PooledConnection connection = pool.Get();
        ASSERT_TRUE(connection->Do("ECHO", {"x"}).ok());
        EXPECT_EQ(server.OtherClients(), 1);
        throw std::runtime_error("fault in a run");
      },
      std::runtime_error);
  // Unwinding has freed the slot by the time the exception is caught, but the server notices the
  // closed socket a little later, so that check is repeated until it holds.
  EXPECT_EQ(pool.active(), 0u);
  EXPECT_TRUE(Eventually([&] { return server.OtherClients() == 0; }));
  // The slot is free: a borrow of the one-slot pool returns.
  PooledConnection again = pool.Get();
  EXPECT_TRUE(again->Do("ECHO", {"y"}).ok());
}

TEST(PoolTest, ThrowingDialerGivesItsSlotBack) {
  Pool pool([]() -> base::Result<Connection> { throw std::runtime_error("dialer fault"); }, 1);
  // The exception leaves Get before any PooledConnection exists, so no destructor of one can free
  // the slot and Get has to do it.
  EXPECT_THROW(pool.Get(), std::runtime_error);
  EXPECT_EQ(pool.active(), 0u);
}

}  // namespace
}  // namespace platform::redis
