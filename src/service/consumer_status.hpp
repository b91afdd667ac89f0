#pragma once
// What the consumer shows from outside: its readiness reason and its Prometheus families.
//
// Thread safety: both functions may be called from any thread; they read the Control's stats.

#include <optional>
#include <string>

#include "platform/kafka/control.hpp"
#include "platform/metrics/metrics.hpp"

namespace service {

// Readiness: nullopt once the consumer is a member of its group (with partitions or without);
// otherwise why not, in one line: "kafka: no broker reachable", "kafka: joining group" (with
// the last consume error after a colon, if any), "kafka: TLS handshake failed: ...", "kafka: SASL
// authentication failed: ...", "kafka: stopping", ...
std::optional<std::string> ConsumerNotReady(const platform::kafka::Control& control);

// The consumer's metrics: mirabelt_kafka_messages_total{partition},
// mirabelt_kafka_consumer_lag{partition} (assigned partitions),
// mirabelt_kafka_partitions_backing_off, mirabelt_kafka_assigned_partitions,
// mirabelt_kafka_rebalances_total and mirabelt_kafka_connect_failures_total.
void CollectConsumerMetrics(const platform::kafka::Control& control,
                            platform::metrics::Exposition& out);

}  // namespace service
