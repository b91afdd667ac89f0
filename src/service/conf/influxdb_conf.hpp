#pragma once
// The metrics client of one span message: a UDP socket connected to the InfluxDB UDP listener
// named by the deployment setting influx_server, with the default payload size. The socket and
// its resolver cache are the partition's run-time state (service::InfluxUdpSocket); NewClient
// opens the message's socket through it.
//
// Thread safety: as InfluxUdpSocket: one thread at a time.

#include "platform/lineproto/udp_client.hpp"
#include "service/influx_udp_socket.hpp"

namespace conf {

// Makes the metrics client of one message: resolves the listener's address and opens a new UDP
// socket connected to it. On failure (the address has no valid port, the name cannot be
// resolved, no socket can be made) the error is logged fatally and the process ends with exit
// status 1. The client is the socket's; the caller closes it when the message is done.
platform::lineproto::UdpClient& NewClient(service::InfluxUdpSocket& socket);

}  // namespace conf
