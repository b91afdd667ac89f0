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
namespace kafka = platform::kafka;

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
  if (!client->Probe(config.client.metadata_tries).ok()) {
    if (control.stop_requested()) return;
    platform::log::Print("kafka 消费者获取失败");
    std::chrono::milliseconds wait = config.retry.first;
    do {
      if (control.WaitForStop(wait)) return;
      wait = std::min(wait * 2, config.retry.longest);
    } while (!client->Probe(1).ok());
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
    if (auto error = consumer_group.Consume(config.topics, *handler); !error.ok()) {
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

namespace {

// Partition 0's claim as the record that the midnight job keeps with it.
class ClaimRecord final : public PartitionRecord {
 public:
  explicit ClaimRecord(kafka::Claim& claim) : claim_(claim) {}
  std::string Committed() const override { return claim_.committed_metadata(); }
  kafka::MaybeError Record(std::string_view metadata) override { return claim_.Record(metadata); }

 private:
  kafka::Claim& claim_;
};

// Tells `watch` (when there is one) of partition 0's claim for as long as it lives.
class PartitionZeroClaim {
 public:
  PartitionZeroClaim(PartitionZeroWatch* watch, kafka::Claim& claim)
      : watch_(claim.partition() == 0 ? watch : nullptr), record_(claim) {
    if (watch_ != nullptr) watch_->Claimed(record_);
  }
  ~PartitionZeroClaim() {
    if (watch_ != nullptr) watch_->Released();
  }
  PartitionZeroClaim(const PartitionZeroClaim&) = delete;
  PartitionZeroClaim& operator=(const PartitionZeroClaim&) = delete;

 private:
  PartitionZeroWatch* const watch_;
  ClaimRecord record_;
};

}  // namespace

kafka::MaybeError exampleConsumerGroupHandler::Setup(kafka::Session& sess) {
  if (ingestion_->partition_zero != nullptr) {
    ingestion_->partition_zero->SessionStarted(sess.Claimed(settings_->kafka_topic, 0));
  }
  return std::nullopt;
}

kafka::MaybeError exampleConsumerGroupHandler::Cleanup(kafka::Session& sess) {
  if (ingestion_->partition_zero != nullptr) ingestion_->partition_zero->SessionEnded();
  return std::nullopt;
}

kafka::MaybeError exampleConsumerGroupHandler::ConsumeClaim(kafka::Session& sess,
                                                            kafka::Claim& claim) {
  const PartitionZeroClaim partition_zero(ingestion_->partition_zero, claim);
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
