/*
 * Gathers points as newline-ended lines in one string and writes them to the store, where the
 * answer decides whether to go on, try again or halve the body. Add records where each line
 * starts; Flush passes the whole range to WriteLines, which cuts its lines out of the body by
 * those offsets, without copying. The body and offsets are cleared, and the batch number raised,
 * only after the whole range is dealt with, so a batch cut short by the session's end stays
 * complete.
 */
#include "service/partition_batch.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/log/log.hpp"

namespace service {
namespace {

constexpr size_t kMaxBodyReserve = size_t{64} << 20;

}  // namespace

PartitionBatch::PartitionBatch(int32_t partition, StoreWriter& writer, BatchOptions options,
                               BatchSession session, StoreMetrics& store, IngestCells& cells)
    : partition_(partition),
      writer_(writer),
      options_(options),
      session_(std::move(session)),
      store_(store),
      cells_(cells) {}

PartitionBatch::~PartitionBatch() {
  // waiting_ can still be true here, since a wait ended by the session returns kEnded without
  // StopWaiting.
  if (waiting_) store_.partitions_waiting.Add(-1);
}

void PartitionBatch::Add(const platform::lineproto::Point& point, int64_t time_ns) {
  // Only the first point sets the time, so later ones cannot put off due().
  if (line_starts_.empty()) first_point_ = session_.now();
  line_starts_.push_back(body_.size());
  for (size_t i = 0; i < point.piece_count(); ++i) body_.append(point.piece(i));
  // 24 bytes hold the space and the longest int64_t, 20 characters with its sign, so to_chars has
  // room for any time.
  char time[24];
  time[0] = ' ';
  char* end = std::to_chars(time + 1, time + sizeof time, time_ns).ptr;
  body_.append(time, end).push_back('\n');
  // Room for a full batch of lines like the first, made once: grown by doubling, the body would
  // leave behind in every partition freed buffers as large as itself. Room not written to costs
  // no resident memory; kMaxBodyReserve bounds it for a very large max_points.
  if (line_starts_.size() == 1 && body_.capacity() < kMaxBodyReserve) {
    // The added quarter allows for lines longer than the first: 200 bytes and max_points 5000
    // reserve 250 * 5000 = 1,250,000 bytes.
    const size_t per_line = body_.size() + body_.size() / 4;
    const size_t lines = std::max<size_t>(options_.max_points, 1);
    // Comparing by division keeps a huge max_points from overflowing the product; the minimum of 1
    // above keeps the divisor from being zero.
    body_.reserve(per_line >= kMaxBodyReserve / lines ? kMaxBodyReserve : per_line * lines);
  }
}

std::optional<std::chrono::steady_clock::time_point> PartitionBatch::due() const {
  if (line_starts_.empty()) return std::nullopt;
  return first_point_ +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.flush);
}

PartitionBatch::Flushed PartitionBatch::Flush() { return FlushIn(session_); }

PartitionBatch::Flushed PartitionBatch::FlushIn(const BatchSession& session) {
  // An empty batch does not raise written_, as no number was used up.
  if (line_starts_.empty()) return Flushed::kWritten;
  if (WriteLines(0, line_starts_.size(), session) == Part::kEnded) return Flushed::kEnded;
  body_.clear();
  line_starts_.clear();
  ++written_;
  return Flushed::kWritten;
}

PartitionBatch::Part PartitionBatch::WriteLines(size_t first, size_t last,
                                                const BatchSession& session) {
  const size_t from = line_starts_[first];
  // A range ends where the next line starts; the last line has none after it, so the body's size
  // stands in.
  const size_t to = last < line_starts_.size() ? line_starts_[last] : body_.size();
  const std::string_view lines(body_.data() + from, to - from);
  const uint64_t count = last - first;
  std::chrono::milliseconds backoff = options_.first_backoff;
  for (;;) {
    const auto start = session.now();
    StoreOutcome outcome = writer_.Write(lines);
    store_.write_seconds.Observe(std::chrono::duration<double>(session.now() - start).count());
    switch (outcome.kind) {
      case StoreOutcome::Kind::kStored:
        store_.writes_stored.Add();
        StopWaiting();
        cells_.points_sent.Add(count);
        return Part::kDone;
      case StoreOutcome::Kind::kRefused:
        store_.writes_refused.Add();
        StopWaiting();
        Refused(count, outcome, session);
        return Part::kDone;
      case StoreOutcome::Kind::kTooLarge:
        store_.writes_too_large.Add();
        StopWaiting();
        if (count == 1) {
          Refused(1, outcome, session);
          return Part::kDone;
        }
        // Halves go by line count, not bytes: 5 lines become 2 and 3. With count at least 2
        // neither half is empty, so the recursion ends at single lines. Each half starts again
        // from first_backoff.
        if (WriteLines(first, first + count / 2, session) == Part::kEnded) return Part::kEnded;
        return WriteLines(first + count / 2, last, session);
      case StoreOutcome::Kind::kRetry:
        store_.writes_retry.Add();
        if (!waiting_) {
          waiting_ = true;
          store_.partitions_waiting.Add(1);
          platform::log::PrintLine("influx: partition " + std::to_string(partition_) +
                                   " waits for the store: " + outcome.text);
        }
        if (session.wait_or_end(backoff)) return Part::kEnded;
        // Doubling after the wait gives, with the defaults, 500, 1000, 2000, 4000, 8000, 16000 and
        // then 30000 ms.
        backoff = std::min(backoff * 2, options_.longest_backoff);
        store_.retries.Add();
        break;
    }
  }
}

void PartitionBatch::Refused(uint64_t points, const StoreOutcome& outcome,
                             const BatchSession& session) {
  // The cap keeps points - refused from wrapping below zero: of 10 points with dropped 3, 3 count
  // as refused and 7 as sent.
  const uint64_t refused = outcome.dropped
                               ? std::min<uint64_t>(points, static_cast<uint64_t>(*outcome.dropped))
                               : points;
  store_.points_refused.Add(refused);
  cells_.points_sent.Add(points - refused);
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(session.now().time_since_epoch());
  if (store_.MayPrintRefusal(now)) {
    platform::log::PrintLine("influx: the store refused " + std::to_string(refused) +
                             " points: " + outcome.text);
  }
}

void PartitionBatch::StopWaiting() {
  // Without this return a write that never waited would lower the gauge and print a line.
  if (!waiting_) return;
  waiting_ = false;
  store_.partitions_waiting.Add(-1);
  platform::log::PrintLine("influx: partition " + std::to_string(partition_) +
                           " writes to the store again");
}

}  // namespace service
