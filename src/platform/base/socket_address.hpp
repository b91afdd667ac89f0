#pragma once
// One socket address, ready for connect(2): what a resolver gives and a socket layer takes, so
// that neither needs the other.
//
// Thread safety: a value.

#include <sys/socket.h>

namespace platform::base {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

}  // namespace platform::base
