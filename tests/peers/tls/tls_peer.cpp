/*
 * Turns the options into arguments for a Python child, starts it and waits for the port it
 * reports. Certificate and client CA arguments are added only when set, and the child's output
 * goes to the peer's own folder.
 */
#include "tls_peer.hpp"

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
  port_ = ReadReportedPort(*peer_, "tls_peer.py");
}

}  // namespace testing_support
