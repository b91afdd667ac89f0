// The UDP pace: a token bucket on a fake clock that moves only when the pacer waits, so the
// clock's final reading is the time the points would have taken.

#include "service/udp_pacer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "influx_fixture.hpp"
#include "platform/fault/fault.hpp"
#include "service/msg_process.hpp"

namespace service {
namespace {

using Nanos = UdpPacer::Nanos;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock that stands still, except that a wait moves it to the time waited for.
struct FakeClock {
  std::atomic<int64_t> now{1'000'000'000'000};
  std::atomic<int64_t> waits{0};
  UdpPacer::Clock clock() {
    return {.now = [this] { return Nanos(now.load()); },
            .wait_until =
                [this](Nanos until) {
                  waits.fetch_add(1);
                  int64_t seen = now.load();
                  while (seen < until.count() && !now.compare_exchange_weak(seen, until.count())) {
                  }
                }};
  }
  Nanos Elapsed(int64_t since) const { return Nanos(now.load() - since); }
};

TEST(UdpPacer, PointsOfSeveralPartitionsTogetherKeepToTheRate) {
  struct Case {
    int64_t rate;
    int shares;
    int64_t points;
    Nanos want;  // the time those points take at the rate, past the burst
  };
  const Case cases[] = {
      {1000, 1, 5000, seconds(5)},           {1000, 16, 5000, seconds(5)},
      {20000, 16, 100000, seconds(5)},       {3, 2, 30, seconds(10)},
      {1'000'000, 4, 2'000'000, seconds(2)},
  };
  for (const Case& c : cases) {
    FakeClock fake;
    const int64_t start = fake.now.load();
    UdpPacer pacer(c.rate, fake.clock());
    std::vector<UdpPacer::Share> shares(c.shares, UdpPacer::Share(pacer));
    for (int64_t i = 0; i < c.points; ++i) shares[i % c.shares].Take();
    // What the shares hold unspent at the end, and the burst, are all the difference.
    const Nanos slack = UdpPacer::kBurst + Nanos(c.shares * pacer.chunk() * 1'000'000'000 / c.rate);
    EXPECT_GE(fake.Elapsed(start), c.want - slack) << c.rate << "/s, " << c.shares;
    EXPECT_LE(fake.Elapsed(start), c.want + slack) << c.rate << "/s, " << c.shares;
  }
}

// An idle pool does not save up: after a long pause only the burst goes out at once.
TEST(UdpPacer, APauseLendsOnlyTheBurst) {
  FakeClock fake;
  UdpPacer pacer(1000, fake.clock());
  UdpPacer::Share share(pacer);
  for (int i = 0; i < 100; ++i) share.Take();
  fake.now += Nanos(seconds(60)).count();
  const int64_t waits = fake.waits.load();
  // 10 ms at 1000/s: ten points without a wait, then every point waits.
  for (int i = 0; i < 11; ++i) share.Take();
  EXPECT_EQ(fake.waits.load(), waits);
  share.Take();
  EXPECT_EQ(fake.waits.load(), waits + 1);
}

// Partitions on threads of their own share the pool through its clock alone.
TEST(UdpPacer, SharesOnManyThreadsTogetherKeepToTheRate) {
  constexpr int kThreads = 8;
  constexpr int64_t kRate = 50000;
  constexpr int64_t kPointsEach = 25000;  // 200,000 points: 4 s at the rate
  FakeClock fake;
  const int64_t start = fake.now.load();
  UdpPacer pacer(kRate, fake.clock());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(platform::fault::StartThread("pacer test", [&pacer] {
      UdpPacer::Share share(pacer);
      for (int64_t i = 0; i < kPointsEach; ++i) share.Take();
    }));
  }
  for (std::thread& thread : threads) thread.join();
  const Nanos want = seconds(4);
  const Nanos slack = UdpPacer::kBurst + Nanos(kThreads * pacer.chunk() * 1'000'000'000 / kRate);
  EXPECT_GE(fake.Elapsed(start), want - slack);
  EXPECT_LE(fake.Elapsed(start), want + slack);
}

// Every UDP write of a paced workspace takes its token first: a message of three points at
// 1000/s moves the clock on by what the three points take.
TEST_F(InfluxListenerTest, APacedWorkspaceWaitsForEachPointItWrites) {
  FakeClock fake;
  const int64_t start = fake.now.load();
  UdpPacer pacer(1000, fake.clock());
  IngestMetrics metrics;
  MsgWorkspace workspace(InfluxAt(receiver_.address()), metrics.ForPartition(0), {.pacer = &pacer});
  for (int i = 0; i < 10; ++i) msgInfluxProcess("m", {Span({}), Span({}), Span({})}, workspace);
  EXPECT_EQ(Received().size(), 30u);
  // The first point goes at once, each later one a millisecond after the one before.
  EXPECT_EQ(fake.Elapsed(start), milliseconds(29));
}

}  // namespace
}  // namespace service
