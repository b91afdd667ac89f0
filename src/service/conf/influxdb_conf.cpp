#include "service/conf/influxdb_conf.hpp"

#include <utility>

#include "platform/log/log.hpp"
#include "service/conf/settings.hpp"

namespace conf {

platform::lineproto::UdpClient NewClient() {
  // 0 selects the sender's default payload size.
  constexpr size_t kPayloadSize = 0;
  auto client = platform::lineproto::UdpClient::Dial({Deployment().influx_server, kPayloadSize});
  if (!client) platform::log::Fatal(client.error().text);
  return std::move(*client);
}

}  // namespace conf
