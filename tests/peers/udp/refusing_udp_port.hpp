#pragma once
// A UDP port on 127.0.0.1 that refuses every datagram sent to it, for as long as the peer
// lives. It binds port 0 and reports the port it got; its socket is connected to a second
// socket of its own, so the kernel delivers nothing from anyone else to it and answers each
// datagram with port unreachable, as for a closed port. Holding the port, unlike closing a
// socket and hoping that nobody takes its number, means nobody else can listen there.
//
// Thread safety: one peer belongs to one test thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

#include "platform/base/unique_fd.hpp"

namespace testing_support {

class RefusingUdpPort {
 public:
  RefusingUdpPort() {
    sockaddr_in peer = Bind(partner_);
    sockaddr_in own = Bind(socket_);
    if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
      throw std::runtime_error("refusing udp port: connect failed");
    }
    port_ = ntohs(own.sin_port);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in Bind(platform::base::UniqueFd& fd) {
    fd = platform::base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("refusing udp port: bind failed");
    }
    return addr;
  }

  platform::base::UniqueFd partner_;
  platform::base::UniqueFd socket_;
  int port_ = 0;
};

}  // namespace testing_support
