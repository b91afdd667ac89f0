#pragma once
// The metrics client of one span message: a UDP client connected to the InfluxDB UDP listener
// named by the deployment setting influx_server, with the default payload size.
//
// NewClient resolves the name anew on every call; the client belongs to the caller (one
// message, one thread) and closes its socket on Close or destruction.
//
// Thread safety: NewClient may run in several threads at once.

#include "platform/lineproto/udp_client.hpp"

namespace conf {

// Makes the metrics client. On failure (the name cannot be resolved, no socket can be made)
// the error is logged fatally and the process ends with exit status 1.
platform::lineproto::UdpClient NewClient();

}  // namespace conf
