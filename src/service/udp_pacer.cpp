#include "service/udp_pacer.hpp"

#include <algorithm>
#include <thread>

namespace service {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// A chunk is about a millisecond of tokens: few enough that P partitions holding a part-spent
// chunk each overshoot the rate by little, many enough that the pool's clock is touched about
// a thousand times a second at most.
constexpr int64_t kChunksPerSecond = 1000;

UdpPacer::Clock SteadyClock() {
  return {.now =
              [] {
                return std::chrono::duration_cast<UdpPacer::Nanos>(
                    std::chrono::steady_clock::now().time_since_epoch());
              },
          .wait_until =
              [](UdpPacer::Nanos until) {
                std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(until)));
              }};
}

}  // namespace

UdpPacer::UdpPacer(int64_t points_per_second, Clock clock)
    : clock_(clock.now ? std::move(clock) : SteadyClock()),
      chunk_(std::max<int64_t>(1, points_per_second / kChunksPerSecond)),
      chunk_time_(chunk_ * kNanosPerSecond / points_per_second),
      burst_(std::max(kBurst, chunk_time_)),
      due_(clock_.now().count()) {}

int64_t UdpPacer::TakeChunk() {
  const int64_t now = clock_.now().count();
  int64_t due = due_.load(std::memory_order_relaxed);
  int64_t start = 0;
  do {
    // An idle pool's clock lags behind now; it lends at most burst_ of tokens.
    start = std::max(due, now - burst_.count());
  } while (
      !due_.compare_exchange_weak(due, start + chunk_time_.count(), std::memory_order_relaxed));
  if (start > now) clock_.wait_until(Nanos(start));
  return chunk_;
}

}  // namespace service
