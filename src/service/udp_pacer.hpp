#pragma once
// Pacing of the UDP path: at most a given number of points per second for the whole instance,
// so that a backlog caught up at full speed stays under what the listener's socket buffer takes.
//
// A token bucket shared by the partitions, with no lock and no shared write per point: each
// partition spends a Share of its own, and only when the share is empty does it take the next
// chunk of tokens (about a millisecond's worth) from the pool, with one compare-and-swap on the
// pool's clock (the time at which its next chunk falls due, as in the generic cell rate
// algorithm). A chunk that falls due later than now is waited for. A pool left idle lends at
// most kBurst's worth of tokens at once, so a pause is not followed by a flood.
//
// Thread safety: a UdpPacer may be shared by any number of threads; each Share belongs to one
// thread at a time. The pacer outlives its shares.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace service {

class UdpPacer {
 public:
  using Nanos = std::chrono::nanoseconds;
  // A steady clock, and a wait until one of its times; tests give a fake pair.
  struct Clock {
    std::function<Nanos()> now;
    std::function<void(Nanos until)> wait_until;
  };
  // The most tokens an idle pool lends at once, in time: 10 ms at the rate.
  static constexpr Nanos kBurst = std::chrono::milliseconds(10);

  // REQUIRES: points_per_second > 0. An empty clock is std::chrono::steady_clock with
  // std::this_thread::sleep_until.
  explicit UdpPacer(int64_t points_per_second, Clock clock = {});
  UdpPacer(const UdpPacer&) = delete;
  UdpPacer& operator=(const UdpPacer&) = delete;

  class Share {
   public:
    explicit Share(UdpPacer& pacer) : pacer_(&pacer) {}
    // Returns when one more point may be sent, waiting for the pool if need be.
    void Take() {
      if (tokens_ > 0) {
        --tokens_;
        return;
      }
      tokens_ = pacer_->TakeChunk() - 1;
    }

   private:
    UdpPacer* pacer_;
    int64_t tokens_ = 0;
  };

  int64_t chunk() const { return chunk_; }

 private:
  // Takes the pool's next chunk, waiting until it falls due; the chunk's token count.
  int64_t TakeChunk();

  Clock clock_;
  int64_t chunk_;     // tokens per chunk
  Nanos chunk_time_;  // the time a chunk's tokens take at the rate
  Nanos burst_;
  std::atomic<int64_t> due_;  // nanoseconds of clock_: when the pool's next chunk falls due
};

}  // namespace service
