#include "service/kafka_consumer.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "service/conf/settings.hpp"
#include "service/http_ingest.hpp"
#include "service/msg_process.hpp"

namespace service {
namespace {

namespace kafka = platform::kafka;
using namespace std::chrono_literals;

// Every client setting of the consumer, in one place: the entries the service sets and the
// client defaults it relies on, each as the librdkafka 2.0.2 property that comes closest.
// Properties that keep librdkafka's default are still written out where the service depends
// on the value, so that a library upgrade cannot move them silently.
kafka::ClientOptions ConsumerClientOptions(const conf::Settings& settings) {
  kafka::ClientOptions o;
  o.brokers = settings.brokers;
  o.group_id = settings.kafka_group;
  o.properties = {
      // Broker protocol version 1.1.0. librdkafka has no fixed protocol version: it asks each
      // broker for its versions and uses the newest both sides know (so zstd batches, which
      // need Fetch v10, can be read from brokers that have them); the fallback applies only to
      // a broker that cannot answer ApiVersions.
      {"api.version.request", "true"},
      {"broker.version.fallback", "1.1.0"},
      // Partition retry back-off of 100 s. librdkafka's nearest entry: after a failed fetch of
      // a partition its next fetch waits this long. Finding the new leader is librdkafka's own
      // metadata refresh (topic.metadata.refresh.fast.interval.ms, at most 60 s, left at its
      // default), so a moved partition resumes on its new leader once the back-off has passed.
      {"fetch.error.backoff.ms", "100000"},
      // Errors handed back: none; the client's own log output: none. Log lines and error
      // callbacks are dropped (Diagnostics::kSilent below); log_level 0 spares formatting them.
      {"log_level", "0"},
      {"log.connection.close", "false"},

      // Client identifier: librdkafka's default ("rdkafka"); not set.
      // Seed brokers in random order: librdkafka's own choice of bootstrap broker.

      // Starting offset without a committed one: the newest. With a committed one that lies
      // outside the retained range: the earliest retained (not the newest), so that no
      // message the broker still holds is skipped. The group client sets both itself, and
      // librdkafka's auto.offset.reset with them (consumer_group.hpp).
      // Commits: every second, the offsets marked since the last commit. Marks are explicit
      // (Session::MarkMessage after MsgProcess returned), never on hand-over.
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", "1000"},
      {"enable.auto.offset.store", "false"},
      // Final commit and committed-offset lookup retries: ClientOptions below. Join/sync
      // retries: librdkafka's own, not configurable.

      // Group protocol "consumer" with the range assignor only (librdkafka offers range and
      // roundrobin by default).
      {"group.protocol.type", "consumer"},
      {"partition.assignment.strategy", "range"},
      {"session.timeout.ms", "10000"},
      {"heartbeat.interval.ms", "3000"},
      // Rebalance time-out: librdkafka sends max.poll.interval.ms as the JoinGroup rebalance
      // time-out. It also bounds the time between consumer polls; the consume loop polls every
      // 500 ms, and a revocation waits only for the messages in hand.
      {"max.poll.interval.ms", "60000"},

      // Fetching: at least 1 byte, at most 250 ms on the broker, 1 MiB per partition to begin
      // with (librdkafka grows it for a message that does not fit), 100 MiB per response; a
      // response that size must also pass the receive limit, which counts the protocol header.
      {"fetch.min.bytes", "1"},
      {"fetch.wait.max.ms", "250"},
      {"fetch.message.max.bytes", "1048576"},  // alias max.partition.fetch.bytes
      {"fetch.max.bytes", "104857600"},
      {"receive.message.max.bytes", "104858112"},  // fetch.max.bytes + 512
      // Messages buffered per partition between fetching and the handler: 256 wanted, but
      // librdkafka 2.0.2 stops fetching a partition whose queue holds queued.min.messages (or
      // queued.max.messages.kbytes) and does not wake its broker thread when the queue drains,
      // so fetching resumes only about a second later. At 256 one partition moved 470
      // messages/s instead of 33,700 (bench/ingest/run), so the count threshold stays at
      // librdkafka's default and the buffer is bounded by size instead: 64 MiB per partition
      // unless MIRABELT_KAFKA_BUFFER_KB says otherwise. A partition whose buffer fills moves at
      // most about that many bytes per second.
      {"queued.min.messages", "100000"},
      {"queued.max.messages.kbytes", std::to_string(settings.kafka_partition_buffer_kbytes)},
      // The processing-time budget per hand-over has no librdkafka entry: a slow partition
      // never holds back another, since each has its own queue and thread.

      // Metadata of all topics every 10 minutes. Metadata request retries have no librdkafka
      // entry (retry.backoff.ms is producer-only in 2.0.2); the start-up probe below retries.
      {"topic.metadata.refresh.interval.ms", "600000"},
      {"topic.metadata.refresh.sparse", "false"},
      {"max.in.flight.requests.per.connection", "5"},
      // Dial, read and write time-outs.
      {"socket.timeout.ms", "30000"},
      {"socket.connection.setup.timeout.ms", "30000"},
      {"security.protocol", "plaintext"},
      // Compressed batches: gzip, Snappy, LZ4 and zstd are built into librdkafka; CRCs are not
      // checked (the default).
      {"check.crcs", "false"},
      // Transaction control records are skipped; aborted records are delivered.
      {"isolation.level", "read_uncommitted"},
      // A topic that does not exist is not created by subscribing (the default).
      {"allow.auto.create.topics", "false"},
  };
  o.diagnostics = kafka::Diagnostics::kSilent;
  // Creating the client, and every consume call, fetch the metadata of all topics: 1 try plus
  // 3 retries, 250 ms apart. librdkafka waits out a try's whole time-out when no broker is up,
  // so a try gets 5 s rather than the 30 s dial time-out: an unreachable cluster is reported
  // after about 20 s, and a slow but live broker still has time to answer.
  o.metadata_tries = 4;
  o.metadata_timeout = 5000ms;
  o.metadata_backoff = 250ms;
  // Final commit at the end of a session: 1 try plus 3 retries, within 10 s in all.
  o.final_commit_tries = 4;
  o.final_commit_timeout = 10s;
  // Committed-offset lookup when partitions are claimed: 1 try plus 3 retries, 250 ms apart.
  o.offset_lookup_tries = 4;
  // Leaving the group when the service stops.
  o.close_timeout = 10s;
  return o;
}

}  // namespace

ConsumerConfig ConsumerConfigFor(const conf::Settings& settings) {
  ConsumerConfig config;
  config.client = ConsumerClientOptions(settings);
  config.client.on_offset_reset = [](const kafka::OffsetReset& reset) {
    platform::log::PrintLine(OffsetResetLine(reset));
  };
  config.topics = {settings.kafka_topic};
  return config;
}

void Consumer(const conf::Settings& settings, kafka::Control& control, Ingestion& ingestion) {
  RunConsumer(ConsumerConfigFor(settings), control, [&settings, &ingestion] {
    return std::make_unique<exampleConsumerGroupHandler>(settings, ingestion);
  });
}

void RunConsumer(ConsumerConfig config, kafka::Control& control,
                 const HandlerFactory& make_handler) {
  config.client.control = &control;
  auto client = kafka::Client::Create(config.client);
  if (!client) {
    platform::log::Print("kafka 消费者获取失败");
    return;
  }
  // Printed once, after the first round of tries; later rounds retry quietly.
  if (client->Probe(config.client.metadata_tries)) {
    if (control.stop_requested()) return;
    platform::log::Print("kafka 消费者获取失败");
    std::chrono::milliseconds wait = config.retry.first;
    do {
      if (control.WaitForStop(wait)) return;
      wait = std::min(wait * 2, config.retry.longest);
    } while (client->Probe(1));
    if (control.stop_requested()) return;
  }
  auto group = kafka::ConsumerGroup::Create(*client, config.topics);
  if (!group) {
    platform::log::PrintLine("kafka 创建分区消费者失败");
    return;
  }
  kafka::ConsumerGroup& consumer_group = *group;
  while (!control.stop_requested()) {
    std::unique_ptr<kafka::GroupHandler> handler = make_handler();
    if (auto error = consumer_group.Consume(config.topics, *handler)) {
      platform::log::PrintLine(error->text);
    }
  }
  // A coordinator that does not answer in time loses the member after its session time-out.
  (void)consumer_group.Close();
}

std::string OffsetResetLine(const kafka::OffsetReset& reset) {
  return "kafka 分区" + std::to_string(reset.partition) + "的偏移量" + std::to_string(reset.from) +
         "超出保留范围, 从最早保留的偏移量" + std::to_string(reset.to) + "继续消费";
}

std::optional<std::string> ConsumerNotReady(const kafka::Control& control) {
  const kafka::ConsumerStats stats = control.Stats();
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
  for (const kafka::PartitionStats& p : stats.partitions) {
    if (!p.lag) continue;
    const std::string partition = std::to_string(p.partition);
    out.Sample("mirabelt_kafka_consumer_lag", {{"partition", partition}}, *p.lag);
  }
  out.Family("mirabelt_kafka_assigned_partitions", "gauge",
             "Partitions assigned to this member now.");
  out.Sample("mirabelt_kafka_assigned_partitions", {},
             static_cast<int64_t>(stats.assigned_partitions));
  out.Family("mirabelt_kafka_rebalances_total", "counter",
             "Partition assignments this member received from its group.");
  out.Sample("mirabelt_kafka_rebalances_total", {}, stats.rebalances);
  out.Family("mirabelt_kafka_connect_failures_total", "counter",
             "Rounds of metadata requests that no seed broker answered.");
  out.Sample("mirabelt_kafka_connect_failures_total", {}, stats.connect_failures);
}

kafka::MaybeError exampleConsumerGroupHandler::Setup(kafka::Session& sess) { return std::nullopt; }

kafka::MaybeError exampleConsumerGroupHandler::Cleanup(kafka::Session& sess) {
  return std::nullopt;
}

kafka::MaybeError exampleConsumerGroupHandler::ConsumeClaim(kafka::Session& sess,
                                                            kafka::Claim& claim) {
  // What the partition's messages reuse, one after another, for this claim.
  MsgWorkspace workspace(*settings_, ingestion_->metrics.ForPartition(claim.partition()),
                         {.pacer = ingestion_->pacer.get()});
  if (ingestion_->store) {
    ConsumeClaimOverHttp(sess, claim, workspace, *ingestion_->store);
    return std::nullopt;
  }
  while (std::optional<kafka::Message> message = claim.Next()) {
    MsgProcess(message->value(), workspace);
    // A mark that fails (the partition was just lost to another member) is an error inside
    // the session: the next owner consumes the message again, as at-least-once allows.
    (void)sess.MarkMessage(*message, "");
  }
  return std::nullopt;
}

}  // namespace service
