#pragma once
// One partition's batch of points on the way to the store over HTTP, and the rules of writing
// it: a batch is written when it holds `max_points` points or `flush` after its first point,
// whichever comes first (the caller asks: full(), due()); Flush writes it and deals with what
// the store answers:
//  - stored (2xx): its points count as sent;
//  - retry (no answer, reset, time-out, 5xx, 429, 401, 403): the same body again, after a wait
//    of `first_backoff` doubling to `longest_backoff`, for as long as it takes; the partition
//    waits meanwhile (Kafka keeps the data). One line on standard output when the partition
//    starts waiting, naming the status or error, and one when it writes again; never one per
//    try. The wait ends, and Flush with it, when the claim's session ends;
//  - refused (400): those points are refused for good: counted (the answer's dropped=N where it
//    gives one, else the whole body), the rest counted as sent, and the batch is done; the
//    store's text is printed at most once a minute (over all partitions);
//  - too large (413): the body is split into halves at a line boundary and each half written
//    as a batch of its own; a single line too large is a refusal of that point.
// A batch whose Flush returned kWritten is done with: each point is written once. Batches are
// numbered from 1 in the order they are filled; written() is the number of the last one done,
// so that the caller marks a message once every batch holding its points is done.
//
// Thread safety: a PartitionBatch belongs to its partition's thread; it shares only the
// StoreMetrics (thread-safe).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lineproto/point.hpp"
#include "service/ingest_metrics.hpp"
#include "service/store_metrics.hpp"
#include "service/store_writer.hpp"

namespace service {

struct BatchOptions {
  size_t max_points = 5000;
  std::chrono::nanoseconds flush = std::chrono::seconds(1);
  std::chrono::milliseconds first_backoff{500};
  std::chrono::milliseconds longest_backoff{30000};
};

// The session a batch is written in: its clock, and its waits.
struct BatchSession {
  // Steady time.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits for `wait` at most; true when the session has ended (then at once).
  std::function<bool(std::chrono::milliseconds wait)> wait_or_end;
};

class PartitionBatch {
 public:
  enum class Flushed {
    kWritten,  // the store took or refused every point: the batch is done and empty
    kEnded,    // the session ended while the batch waited for the store; the batch is kept
  };

  // `writer`, `store` and `cells` must outlive the batch.
  PartitionBatch(int32_t partition, StoreWriter& writer, BatchOptions options, BatchSession session,
                 StoreMetrics& store, IngestCells& cells);
  // A partition that still waits for the store leaves the gauge of waiting partitions.
  ~PartitionBatch();
  PartitionBatch(const PartitionBatch&) = delete;
  PartitionBatch& operator=(const PartitionBatch&) = delete;

  // Appends `point`'s line with `time_ns` (nanoseconds since the epoch) and a newline.
  void Add(const platform::lineproto::Point& point, int64_t time_ns);
  size_t points() const { return line_starts_.size(); }
  size_t bytes() const { return body_.size(); }
  bool full() const { return points() >= options_.max_points; }
  // When the batch must be written: `flush` after its first point; empty while it is empty.
  std::optional<std::chrono::steady_clock::time_point> due() const;

  // Writes the batch (nothing to do when it is empty).
  Flushed Flush();
  // Flush with `session` in place of the batch's own, for the last batch of a claim.
  Flushed FlushIn(const BatchSession& session);

  uint64_t written() const { return written_; }      // the number of the last batch done
  uint64_t filling() const { return written_ + 1; }  // the number of the batch being filled
  bool waiting() const { return waiting_; }

 private:
  enum class Part { kDone, kEnded };
  Part WriteLines(size_t first, size_t last, const BatchSession& session);
  void Refused(uint64_t points, const StoreOutcome& outcome, const BatchSession& session);
  void StopWaiting();

  int32_t partition_;
  StoreWriter& writer_;
  BatchOptions options_;
  BatchSession session_;
  StoreMetrics& store_;
  IngestCells& cells_;
  std::string body_;
  std::vector<size_t> line_starts_;
  std::chrono::steady_clock::time_point first_point_{};
  uint64_t written_ = 0;
  bool waiting_ = false;
};

}  // namespace service
