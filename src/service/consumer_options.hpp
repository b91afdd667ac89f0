#pragma once
// The Kafka client configuration of the consumer: the entries the service sets and the client
// defaults it relies on, from the deployment settings.

#include "platform/kafka/consumer_group.hpp"
#include "service/conf/settings.hpp"

namespace service {

// Every client option of the consumer, without the Control and the offset-reset callback
// (set by the consumer loop).
platform::kafka::ClientOptions ConsumerClientOptions(const conf::Settings& settings);

}  // namespace service
