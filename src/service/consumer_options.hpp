#pragma once
// The Kafka client configuration of the consumer: the entries the service sets and the client
// defaults it relies on, from the deployment settings.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/kafka/consumer_group.hpp"
#include "service/conf/settings.hpp"

namespace service {

// Every client option of the consumer, without the Control and the offset-reset callback
// (set by the consumer loop). The properties of MIRABELT_KAFKA_CONFIG come after the service's
// own, so that they win.
platform::kafka::ClientOptions ConsumerClientOptions(const conf::Settings& settings);

// Why a client property may not be given in MIRABELT_KAFKA_CONFIG, e.g. "set by the service:
// use MIRABELT_KAFKA_GROUP"; nullopt when it may. The service owns what it needs to keep its
// guarantees (where partitions start, when offsets are stored and committed, the eager
// rebalance its sessions follow) and its callbacks.
std::optional<std::string> ServiceOwnedProperty(std::string_view name, std::string_view value);

// Reads the properties file at `path` and checks every line: its form, that the service does
// not own the property, and librdkafka's verdict. The error is one line,
// `<path>:<line>: <name>: <reason>` (or `<path>: <why it cannot be read>`), without any value
// of a secret property.
platform::base::Result<std::vector<std::pair<std::string, std::string>>> ReadClientProperties(
    const std::string& path);

}  // namespace service
