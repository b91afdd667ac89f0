/*
 * Calls the socket's Open before its client, with a fatal log in between when Open fails.
 */
#include "service/conf/influxdb_conf.hpp"

#include "platform/log/log.hpp"

namespace conf {

platform::lineproto::UdpClient& NewClient(service::InfluxUdpSocket& socket) {
  if (platform::base::MaybeError error = socket.Open(); !error.ok())
    platform::log::Fatal(error->text);
  return socket.client();
}

}  // namespace conf
