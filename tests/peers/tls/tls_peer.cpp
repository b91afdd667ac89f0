#include "tls_peer.hpp"

#include <stdexcept>

namespace testing_support {

TlsPeer::TlsPeer(const Options& options) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(MIRABELT_TLS_PEER_DIR) + "/tls_peer.py", "--mode",
                                   options.mode == Mode::kEcho ? "echo" : "silent"};
  if (options.certificates) {
    argv.insert(argv.end(), {"--cert", options.certificates->cert_file.string(), "--key",
                             options.certificates->key_file.string()});
  }
  if (!options.client_ca_file.empty())
    argv.insert(argv.end(), {"--client-ca", options.client_ca_file});
  peer_.emplace(Process::Options{.argv = argv, .output_dir = dir_.path()});
  if (!peer_->WaitForStdout("\n")) {
    throw std::runtime_error("tls_peer.py did not come up: " + peer_->Stderr());
  }
  const std::string out = peer_->Stdout();
  const size_t at = out.find("PORT ");
  if (at == std::string::npos) throw std::runtime_error("tls_peer.py printed no port: " + out);
  port_ = std::stoi(out.substr(at + 5));
}

}  // namespace testing_support
