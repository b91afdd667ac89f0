#pragma once
// A loopback UDP listener named as influx_server of a workspace, and helpers to build spans and
// read what reached the listener.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "service/conf/settings.hpp"
#include "service/msg_process.hpp"
#include "service/trace_msg.hpp"
#include "support.hpp"

namespace service {

struct SpanFields {
  std::string_view kind = "SERVER";
  std::string_view name = "op";
  std::string_view service = "svc";
  int64_t duration = 1;
  std::string_view method = "";
  std::string_view path = "";
};

inline TraceMsg Span(const SpanFields& fields) {
  TraceMsg span;
  span.Kind = fields.kind;
  span.Name = fields.name;
  span.LocalEndpoint.ServiceName = fields.service;
  span.Duration = fields.duration;
  span.Tags.HttpMethod = fields.method;
  span.Tags.HttpPath = fields.path;
  return span;
}

// Settings naming `address` as the listener.
inline conf::Settings InfluxAt(const std::string& address) {
  conf::Settings settings;
  settings.influx_server = address;
  return settings;
}

// A workspace of one partition, writing to the fixture's receiver, reused by every case.
class InfluxListenerTest : public ::testing::Test {
 protected:
  // Everything the listener got before a marker datagram sent now. Loopback delivers in send
  // order, so this is all that the code under test sent.
  std::vector<std::string> Received() {
    constexpr std::string_view kMarker = "--marker--";
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(receiver_.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, kMarker.data(), kMarker.size(), 0, reinterpret_cast<sockaddr*>(&addr),
             sizeof addr);
    ::close(fd);
    std::vector<std::string> got;
    for (size_t want = 1;; ++want) {
      got = receiver_.WaitFor(want);
      if (got.size() < want) {
        ADD_FAILURE() << "marker never arrived";
        return got;
      }
      if (got[want - 1] == kMarker) break;
    }
    got.pop_back();
    receiver_.Clear();
    return got;
  }

  testing_support::UdpReceiver receiver_;
  IngestMetrics metrics_;
  IngestCells& cells_ = metrics_.ForPartition(0);
  MsgWorkspace workspace_{InfluxAt(receiver_.address()), cells_};
};

}  // namespace service
