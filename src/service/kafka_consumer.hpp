#pragma once
// The consumer task: joins the Kafka consumer group and hands every message of the topic to
// MsgProcess, marking it as consumed once MsgProcess has returned.
//
// Thread safety: Consumer runs in the consumer task alone. The client calls the handler's
// ConsumeClaim in one thread per claimed partition at the same time; the handler holds no state.

#include <optional>

#include "platform/kafka/consumer_group.hpp"

namespace service {

// Runs for the life of the process; returns only when the Kafka client or the consumer group
// cannot be created (after printing why). REQUIRES: deployment settings installed.
void Consumer();

// The handler of every group session: a record without fields, passed fresh to each consume
// call.
struct exampleConsumerGroupHandler final : platform::kafka::GroupHandler {
  // Do nothing.
  platform::kafka::MaybeError Setup(platform::kafka::Session& sess) override;
  platform::kafka::MaybeError Cleanup(platform::kafka::Session& sess) override;
  // Hands each message of `claim`, in offset order, to MsgProcess and then marks it, until the
  // claim closes.
  platform::kafka::MaybeError ConsumeClaim(platform::kafka::Session& sess,
                                           platform::kafka::Claim& claim) override;
};

}  // namespace service
