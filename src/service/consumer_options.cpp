#include "service/consumer_options.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/errno_text.hpp"
#include "platform/kafka/properties.hpp"

namespace service {

namespace kafka = platform::kafka;
using namespace std::chrono_literals;

// Each entry is the librdkafka 2.0.2 property that comes closest to the one wanted. Properties that
// keep librdkafka's default are still written out where the service depends on the value, so that a
// library upgrade cannot move them silently.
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
      // TLS and SASL: off, unless MIRABELT_KAFKA_CONFIG says otherwise.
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
  // The file's properties last, so that they win over the entries above.
  for (const auto& [name, value] : settings.kafka_properties) o.properties.push_back({name, value});
  return o;
}

namespace {

struct OwnedProperty {
  std::string_view name;
  std::string_view why;
};

// The properties a file may not set, and what to do instead.
constexpr OwnedProperty kOwnedProperties[] = {
    {"group.id", "set by the service: use MIRABELT_KAFKA_GROUP"},
    {"bootstrap.servers", "set by the service: use MIRABELT_BROKERS"},
    {"metadata.broker.list", "set by the service: use MIRABELT_BROKERS"},
    {"queued.max.messages.kbytes", "set by the service: use MIRABELT_KAFKA_BUFFER_KB"},
    {"enable.auto.commit", "set by the service: marked offsets are committed every second"},
    {"auto.commit.enable", "set by the service: marked offsets are committed every second"},
    {"enable.auto.offset.store",
     "set by the service: an offset is stored only after its message was processed"},
    {"auto.offset.reset",
     "set by the service: a new partition starts at its newest offset, one out of range at "
     "its earliest"},
    {"opaque", "set by the service: callbacks are the service's own"},
    {"default_topic_conf", "set by the service: callbacks are the service's own"},
    {"interceptors", "set by the service: callbacks are the service's own"},
    {"log.queue", "set by the service: the client's log is the service's own"},
};

}  // namespace

std::optional<std::string> ServiceOwnedProperty(std::string_view name, std::string_view value) {
  for (const OwnedProperty& owned : kOwnedProperties) {
    if (name == owned.name) return std::string(owned.why);
  }
  constexpr std::string_view kCallback = "_cb";
  if ((name.size() >= kCallback.size() &&
       name.substr(name.size() - kCallback.size()) == kCallback) ||
      name.find("callback") != std::string_view::npos) {
    return "set by the service: callbacks are the service's own";
  }
  // The sessions follow the eager protocol: a revocation takes every partition back at once.
  if (name == "partition.assignment.strategy" &&
      value.find("cooperative") != std::string_view::npos) {
    return "the service needs an eager assignor: range or roundrobin";
  }
  return std::nullopt;
}

platform::base::Result<std::vector<std::pair<std::string, std::string>>> ReadClientProperties(
    const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::base::Error{path + ": " + platform::base::ErrnoText(errno)};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return platform::base::Error{path + ": " + platform::base::ErrnoText(errno)};
  const kafka::ParsedProperties parsed = kafka::ParseProperties(text.str());
  if (parsed.error) {
    return platform::base::Error{path + ":" + std::to_string(parsed.error->line) + ": " +
                                 parsed.error->reason};
  }
  std::vector<std::pair<std::string, std::string>> properties;
  for (const kafka::PropertyLine& p : parsed.properties) {
    const std::string where = path + ":" + std::to_string(p.line) + ": " + p.name + ": ";
    if (std::optional<std::string> why = ServiceOwnedProperty(p.name, p.value)) {
      return platform::base::Error{where + *why};
    }
    if (platform::base::MaybeError error = kafka::CheckProperty(p.name, p.value); !error.ok()) {
      return platform::base::Error{where + error->text};
    }
    properties.emplace_back(p.name, p.value);
  }
  // What only the whole configuration shows (a certificate file that cannot be read, a SASL
  // mechanism the client lacks), with the service's own entries first as the consumer has them.
  conf::Settings scratch;
  scratch.kafka_properties = properties;
  std::vector<std::pair<std::string, std::string>> all{{"group.id", scratch.kafka_group}};
  for (const kafka::Property& p : ConsumerClientOptions(scratch).properties) {
    all.emplace_back(p.name, p.value);
  }
  if (platform::base::MaybeError error = kafka::CheckClient(all); !error.ok()) {
    return platform::base::Error{path + ": " + error->text};
  }
  return properties;
}

}  // namespace service
