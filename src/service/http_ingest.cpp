#include "service/http_ingest.hpp"

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

#include "platform/log/log.hpp"
#include "service/point_time.hpp"

namespace service {
namespace {

namespace kafka = platform::kafka;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kServerKind = "SERVER";
// How often a wait for the store looks whether the session has ended.
constexpr std::chrono::milliseconds kEndCheck{50};

// Waits `wait` in slices, until `until` at the latest; true when `ended` said so first, or when
// `until` cut the wait short.
bool WaitUnless(std::chrono::milliseconds wait, Steady::time_point until,
                const std::function<bool()>& ended) {
  const Steady::time_point end = std::min(Steady::now() + wait, until);
  while (!ended()) {
    const Steady::time_point now = Steady::now();
    if (now >= end) return now >= until;
    std::this_thread::sleep_for(std::min<Steady::duration>(kEndCheck, end - now));
  }
  return true;
}

// Messages that wait for the same batch, as the newest of them: marking it marks the others.
// Only that one is kept, since a message holds on to the whole fetched buffer it came in.
struct Pending {
  kafka::Message newest;
  uint64_t needs;     // the batch that must be done before the messages are marked
  uint64_t messages;  // how many messages wait for it, the newest included
};

}  // namespace

void ConsumeClaimOverHttp(kafka::Session& sess, kafka::Claim& claim, MsgWorkspace& workspace,
                          HttpStore& store) {
  std::unique_ptr<StoreWriter> writer = store.new_writer();
  const BatchSession in_session{.now = [] { return Steady::now(); },
                                .wait_or_end =
                                    [&claim](std::chrono::milliseconds wait) {
                                      return WaitUnless(wait, Steady::time_point::max(),
                                                        [&claim] { return claim.ended(); });
                                    }};
  PartitionBatch batch(claim.partition(), *writer, store.batch, in_session, store.metrics,
                       workspace.cells());
  std::deque<Pending> pending;
  auto mark_done = [&] {
    while (!pending.empty() && pending.front().needs <= batch.written()) {
      sess.MarkMessages(pending.front().newest, pending.front().messages);
      pending.pop_front();
    }
  };
  ApiInfoPoints& points = workspace.points();
  IngestCells& cells = workspace.cells();
  for (;;) {
    const std::optional<Steady::time_point> due = batch.due();
    std::optional<kafka::Message> message = due ? claim.Next(*due) : claim.Next();
    if (!message) {
      if (claim.ended()) break;
      if (batch.Flush() == PartitionBatch::Flushed::kEnded) return;
      mark_done();
      continue;
    }
    const std::string_view msg = message->value();
    if (const DecodeError* error = workspace.Decode(msg)) platform::log::PrintLine(error->text);
    const SpanList& list = workspace.spans();
    for (size_t i = 0; i < list.spans.size(); ++i) {
      const TraceMsg& span = list.spans[i];
      if (span.Kind != kServerKind) break;
      if (auto refused = points.Make(msg, list, i); !refused.ok()) {
        cells.refused_key.Add();
        platform::log::PrintLine(refused->text);
        continue;
      }
      batch.Add(points.batch().points().back(),
                PointTimeNanos(span.Timestamp, message->timestamp_ms(), message->offset(), i));
      if (batch.full() && batch.Flush() == PartitionBatch::Flushed::kEnded) return;
    }
    points.Clear();
    const uint64_t needs = batch.points() > 0 ? batch.filling() : batch.written();
    if (!pending.empty() && pending.back().needs == needs) {
      pending.back().newest = std::move(*message);
      ++pending.back().messages;
    } else {
      pending.push_back({std::move(*message), needs, 1});
    }
    mark_done();
  }
  // The session has ended: one more write of the batch, with waits for the store up to the
  // stop time-out.
  const Steady::time_point until =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(store.stop_timeout);
  const BatchSession last{.now = [] { return Steady::now(); },
                          .wait_or_end =
                              [until](std::chrono::milliseconds wait) {
                                return WaitUnless(wait, until, [] { return false; });
                              }};
  if (batch.FlushIn(last) == PartitionBatch::Flushed::kWritten) mark_done();
}

}  // namespace service
