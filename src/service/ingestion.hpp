#pragma once
// What every partition of the consumer shares, from the first session to the end of the
// process: the partitions' metric cells, the UDP pacer, and the store of the HTTP path.
//
// Thread safety: made by main before the consumer task starts and never moved; its members are
// safe to use from every partition's thread (see each).

#include <memory>

#include "platform/metrics/metrics.hpp"
#include "service/conf/settings.hpp"
#include "service/http_ingest.hpp"
#include "service/ingest_metrics.hpp"
#include "service/partition_zero.hpp"
#include "service/udp_pacer.hpp"

namespace service {

struct Ingestion {
  explicit Ingestion(const conf::Settings& settings)
      : pacer(settings.udp_max_rate > 0 ? std::make_unique<UdpPacer>(settings.udp_max_rate)
                                        : nullptr) {}

  // The ingestion families, the HTTP path's among them when it is on.
  void Collect(platform::metrics::Exposition& out) const {
    metrics.Collect(out, store ? &store->metrics : nullptr);
  }

  IngestMetrics metrics;
  std::unique_ptr<UdpPacer> pacer;   // null: no limit
  std::unique_ptr<HttpStore> store;  // null: the points go over UDP
  // Told of partition 0 (the midnight job shared by the group); null: nobody listens. Outlives
  // the consumer.
  PartitionZeroWatch* partition_zero = nullptr;
};

}  // namespace service
