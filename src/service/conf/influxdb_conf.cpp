#include "service/conf/influxdb_conf.hpp"

#include <utility>

#include "platform/log/log.hpp"
#include "service/conf/settings.hpp"

namespace conf {
namespace {

DatagramSinkFactory& SinkFactory() {
  static DatagramSinkFactory factory;
  return factory;
}

}  // namespace

platform::lineproto::UdpClient NewClient() {
  // 0 selects the sender's default payload size.
  constexpr size_t kPayloadSize = 0;
  if (const DatagramSinkFactory& factory = SinkFactory()) {
    return platform::lineproto::UdpClient(factory(), kPayloadSize);
  }
  auto client = platform::lineproto::UdpClient::Dial({Deployment().influx_server, kPayloadSize});
  if (!client) platform::log::Fatal(client.error().text);
  return std::move(*client);
}

void InstallSinkFactory(DatagramSinkFactory factory) { SinkFactory() = std::move(factory); }

}  // namespace conf
