#pragma once
// The HTTP path of one claimed partition: its messages' points gathered into the partition's
// batch (partition_batch.hpp), each point with its explicit time (point_time.hpp), and each
// message marked only once every batch holding its points is done (stored, or refused for good
// by the store); a message without points is marked in order, with the batch before it.
//
// The claim's messages are waited for only until the batch is due, so that a batch is written
// `flush` after its first point even when no further message comes. When the session ends
// (revocation or stop) the batch is written once more, with waits for the store that end
// `stop_timeout` after the session did; what is not done by then stays unmarked, so the
// partition's next owner processes it again, and nothing is lost. A session that ends while
// the batch waits for the store ends that wait at once, and the claim returns: its batch stays
// unmarked.
//
// Thread safety: runs on the claim's thread; shares the StoreMetrics and the IngestCells only.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/kafka/consumer_group.hpp"
#include "platform/net/tls_context.hpp"
#include "service/msg_workspace.hpp"
#include "service/partition_batch.hpp"
#include "service/store_metrics.hpp"
#include "service/store_writer.hpp"

namespace service {

// The store the HTTP path writes to, and how: shared by every partition.
struct HttpStore {
  // A writer of its own for one claimed partition (one keep-alive connection each).
  std::function<std::unique_ptr<StoreWriter>()> new_writer;
  BatchOptions batch;
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(30);
  StoreMetrics metrics;
  // The one TLS context of an https store, built at start, which the writers use.
  std::unique_ptr<platform::net::TlsClientContext> tls;
};

// Processes the messages of `claim` until its session ends, as above.
void ConsumeClaimOverHttp(platform::kafka::Session& sess, platform::kafka::Claim& claim,
                          MsgWorkspace& workspace, HttpStore& store);

}  // namespace service
