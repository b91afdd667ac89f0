#include "service/kafka_consumer.hpp"

namespace service {

// Placeholder until the consumer loop lands.
void Consumer() {}

}  // namespace service
