// kafka_test_member: the service's consumer task alone, with a shorter group session, as a
// process of its own for tests that kill a member of a group.
//
//   kafka_test_member BROKERS TOPIC GROUP INFLUX_ADDRESS SESSION_MS HEARTBEAT_MS
//
// It runs service::RunConsumer with the service's client configuration (ConsumerConfigFor) and
// its handler, so every message goes through MsgProcess to INFLUX_ADDRESS as in mirabelt; only
// session.timeout.ms and heartbeat.interval.ms differ. It runs until it is killed.

#include <cstdio>
#include <memory>

#include "platform/base/split_list.hpp"
#include "platform/fault/fault.hpp"
#include "platform/kafka/control.hpp"
#include "service/conf/settings.hpp"
#include "service/kafka_consumer.hpp"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s BROKERS TOPIC GROUP INFLUX_ADDRESS SESSION_MS HEARTBEAT_MS\n",
                 argv[0]);
    return 2;
  }
  conf::Settings settings;
  settings.brokers = platform::base::SplitList(argv[1]);
  settings.kafka_topic = argv[2];
  settings.kafka_group = argv[3];
  settings.influx_server = argv[4];
  platform::fault::IgnoreBrokenPipe();
  static const conf::Settings& deployment = *new conf::Settings(std::move(settings));
  service::ConsumerConfig config = service::ConsumerConfigFor(deployment);
  config.client.properties.push_back({"session.timeout.ms", argv[5]});
  config.client.properties.push_back({"heartbeat.interval.ms", argv[6]});
  static platform::kafka::Control control;
  static service::Ingestion ingestion(deployment);
  return platform::fault::RunMainTask([&config] {
    service::RunConsumer(config, control, [] {
      return std::make_unique<service::exampleConsumerGroupHandler>(deployment, ingestion);
    });
  });
}
