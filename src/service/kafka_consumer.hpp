#pragma once
// The consumer task: joins the Kafka consumer group and hands every message of the topic to
// MsgProcess, marking it as consumed once MsgProcess has returned.
//
// A seed broker that does not answer at start is tried again, with waits that grow to 30 s,
// until one answers; "kafka 消费者获取失败" is printed once, after the first round of tries.
// A stop asked through the Control ends the task in order: fetching stops, each partition
// finishes the message in hand and stores its mark, the marks are committed, the group is left
// and Consumer returns.
//
// Thread safety: Consumer runs in the consumer task alone. The client calls the handler's
// ConsumeClaim in one thread per claimed partition at the same time; the handler holds no state.
// The Control may be used from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kafka/consumer_group.hpp"
#include "platform/kafka/control.hpp"
#include "service/conf/settings.hpp"
#include "service/consumer_options.hpp"
#include "service/ingestion.hpp"
#include "service/msg_process.hpp"

namespace service {

// Waits between rounds of metadata requests while no seed broker answers: `first`, doubled
// after each failed round, at most `longest`.
struct ConnectRetry {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{30000};
};

struct ConsumerConfig {
  platform::kafka::ClientOptions client;  // client.control is set by RunConsumer
  std::vector<std::string> topics;
  ConnectRetry retry;
};

// Everything Consumer runs with, from the deployment settings. Tests start from it and shorten
// the waits (session, heartbeat, metadata and fetch back-off entries).
ConsumerConfig ConsumerConfigFor(const conf::Settings& settings);

// Runs until `control` is stopped, and then returns once the group has been left; returns
// early only when the Kafka client or the consumer group cannot be created (after printing
// why). A partition whose committed offset the broker no longer holds prints one line, see
// OffsetResetLine. Each partition counts into its cells of `ingestion.metrics` and paces its
// UDP writes by `ingestion.pacer`. REQUIRES: `control` and `ingestion` outlive the call.
void Consumer(const conf::Settings& settings, platform::kafka::Control& control,
              Ingestion& ingestion);

// Consumer's loop with the handlers that `make_handler` gives, a fresh one for every consume
// call.
using HandlerFactory = std::function<std::unique_ptr<platform::kafka::GroupHandler>()>;
void RunConsumer(ConsumerConfig config, platform::kafka::Control& control,
                 const HandlerFactory& make_handler);

// The line printed on standard output when a partition goes on at the earliest offset the
// broker holds instead of the one it was at, e.g.
// "kafka 分区3的偏移量120超出保留范围, 从最早保留的偏移量400继续消费".
std::string OffsetResetLine(const platform::kafka::OffsetReset& reset);

// The handler of every group session, passed fresh to each consume call. It holds nothing of
// its own: only where the settings and the partitions' shared state are, for the workspace that
// each ConsumeClaim makes.
struct exampleConsumerGroupHandler final : platform::kafka::GroupHandler {
  exampleConsumerGroupHandler(const conf::Settings& settings, Ingestion& ingestion)
      : settings_(&settings), ingestion_(&ingestion) {}
  // Tell ingestion's partition-0 watch, when there is one, that a generation begins and ends.
  platform::kafka::MaybeError Setup(platform::kafka::Session& sess) override;
  platform::kafka::MaybeError Cleanup(platform::kafka::Session& sess) override;
  // Hands each message of `claim`, in offset order, to MsgProcess and then marks it, until the
  // claim closes. With the HTTP path on (ingestion.store), ConsumeClaimOverHttp instead: the
  // messages are marked once the store has taken their points.
  platform::kafka::MaybeError ConsumeClaim(platform::kafka::Session& sess,
                                           platform::kafka::Claim& claim) override;

  const conf::Settings* settings_;
  Ingestion* ingestion_;
};

}  // namespace service
