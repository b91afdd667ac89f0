#pragma once
// A TCP peer on a free loopback port for stream tests: tls_peer.py under /usr/bin/python3, plain
// or TLS from the first byte, echoing what it receives or staying silent. Stopped (SIGKILL) on
// destruction.
//
// Thread safety: a TlsPeer belongs to one test thread.

#include <chrono>
#include <optional>
#include <string>

#include "support.hpp"
#include "test_certificates.hpp"

namespace testing_support {

class TlsPeer {
 public:
  enum class Mode { kEcho, kSilent };
  struct Options {
    Mode mode = Mode::kEcho;
    // Server certificate and key; unset: plain TCP.
    std::optional<TestCertificates> certificates;
    // Set: the handshake requires a client certificate signed by this CA file.
    std::string client_ca_file;
  };

  // Throws std::runtime_error when the peer does not come up.
  explicit TlsPeer(const Options& options);

  int port() const { return port_; }
  // Everything the peer printed: CONNECT, PEER, ERROR and CLOSED lines.
  std::string Transcript() const { return peer_->Stdout(); }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    return peer_->WaitForStdout(needle, timeout);
  }

 private:
  TempDir dir_;
  std::optional<Process> peer_;
  int port_ = 0;
};

}  // namespace testing_support
