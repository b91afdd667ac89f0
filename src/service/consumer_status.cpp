/*
 * Turns the consumer's stats into a readiness reason for probes and into metric samples for a
 * scrape. Each function calls Control::Stats once and works from that local result, so the parts
 * of one answer are not gathered by separate calls. Neither function keeps anything between calls.
 */
#include "service/consumer_status.hpp"

#include <cstdint>
#include <string>

namespace service {

namespace kafka = platform::kafka;

std::optional<std::string> ConsumerNotReady(const kafka::Control& control) {
  const kafka::ConsumerStats stats = control.Stats();
  // The connect error counts only in these three states, before membership. A member that still
  // carries an old connect_error therefore stays ready, and a stopping, stopped or failed consumer
  // reports that state instead.
  const bool connecting = stats.state == kafka::ConsumerState::kStarting ||
                          stats.state == kafka::ConsumerState::kUnreachable ||
                          stats.state == kafka::ConsumerState::kJoining;
  // A broker that refused TLS or the login says more than "unreachable".
  if (connecting && !stats.connect_error.empty()) return "kafka: " + stats.connect_error;
  switch (stats.state) {
    case kafka::ConsumerState::kMember:
      return std::nullopt;
    case kafka::ConsumerState::kStarting:
      return "kafka: starting";
    case kafka::ConsumerState::kUnreachable:
      return "kafka: no broker reachable";
    case kafka::ConsumerState::kJoining:
      if (stats.error.empty()) return "kafka: joining group";
      return "kafka: joining group: " + stats.error;
    case kafka::ConsumerState::kStopping:
      return "kafka: stopping";
    case kafka::ConsumerState::kStopped:
      return "kafka: stopped";
    case kafka::ConsumerState::kFailed:
      return "kafka: no consumer: " + stats.error;
  }
  // Reached only when the state has a value that no case above names. It returns a reason and not
  // nullopt, so such a state never counts as ready.
  return "kafka: unknown state";
}

void CollectConsumerMetrics(const kafka::Control& control, platform::metrics::Exposition& out) {
  const kafka::ConsumerStats stats = control.Stats();
  out.Family("mirabelt_kafka_messages_total", "counter",
             "Kafka messages processed and marked, per partition.");
  for (const kafka::PartitionStats& p : stats.partitions) {
    const std::string partition = std::to_string(p.partition);
    out.Sample("mirabelt_kafka_messages_total", {{"partition", partition}}, p.messages);
  }
  out.Family("mirabelt_kafka_consumer_lag", "gauge",
             "High watermark minus the next offset to process, per assigned partition.");
  // A second walk over the partitions, because the Prometheus text format wants all samples of a
  // family in one group; emitting both samples in the first loop would interleave the two
  // families.
  for (const kafka::PartitionStats& p : stats.partitions) {
    // A partition without a known lag gets no sample, since a 0 would read as caught up. A known
    // lag of 0 is still written.
    if (!p.lag) continue;
    const std::string partition = std::to_string(p.partition);
    out.Sample("mirabelt_kafka_consumer_lag", {{"partition", partition}}, *p.lag);
  }
  out.Family("mirabelt_kafka_partitions_backing_off", "gauge",
             "Assigned partitions with a backlog that nothing fetches: the fetch back-off.");
  out.Sample("mirabelt_kafka_partitions_backing_off", {},
             static_cast<int64_t>(stats.backing_off_partitions));
  out.Family("mirabelt_kafka_assigned_partitions", "gauge",
             "Partitions assigned to this member now.");
  out.Sample("mirabelt_kafka_assigned_partitions", {},
             static_cast<int64_t>(stats.assigned_partitions));
  out.Family("mirabelt_kafka_rebalances_total", "counter",
             "Partition assignments this member received from its group.");
  out.Sample("mirabelt_kafka_rebalances_total", {}, stats.rebalances);
  out.Family("mirabelt_kafka_connect_failures_total", "counter",
             "Rounds of metadata requests that no seed broker answered, and broker connections "
             "refused by TLS or SASL.");
  out.Sample("mirabelt_kafka_connect_failures_total", {}, stats.connect_failures);
}

}  // namespace service
