#pragma once
// The consumer task: joins the Kafka consumer group and hands every message of the topic to
// MsgProcess, marking it as consumed once MsgProcess has returned.

namespace service {

// Runs for the life of the process; returns only when the Kafka client or the consumer group
// cannot be created (after printing why). REQUIRES: deployment settings installed.
void Consumer();

}  // namespace service
