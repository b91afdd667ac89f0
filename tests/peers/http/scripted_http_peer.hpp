#pragma once
// A scripted HTTP/1.1 peer on a free loopback port: a /usr/bin/python3 child (scripted_http.py)
// that binds port 0, reports it, and answers each request with the next answer of its script.
// Every request is kept (head, and body gunzipped) for the test to read, and the transcript
// marks each connection and request, so that a test can wait for a marker. Stopped (SIGKILL)
// and its folder removed on destruction.
//
// Thread safety: a peer object belongs to one test thread.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "test_certificates.hpp"

namespace testing_support {

// One answer of the script; see scripted_http.py for the meaning of each field.
struct HttpAnswer {
  int status = 204;
  std::string reason = "No Content";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  bool close = false;  // close the connection after the answer
  std::string action;  // "", "silent", "drop" or "raw"
  std::string raw;     // for "raw": sent as is, then the connection is closed
};

class ScriptedHttpPeer {
 public:
  // Throws std::runtime_error when the peer does not come up. A non-empty `certificate_names`
  // makes the peer speak TLS with a certificate for those names from a test CA (ca_file()).
  explicit ScriptedHttpPeer(const std::vector<HttpAnswer>& answers,
                            const std::vector<std::string>& certificate_names = {});
  std::string ca_file() const { return certificates_ ? certificates_->ca_file.string() : ""; }

  int port() const { return port_; }
  // "CONNECT <k>", "REQUEST <n> <k> <method> <target>" and "CLOSED <k>" lines.
  std::string Transcript() const { return peer_->Stdout(); }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    return peer_->WaitForStdout(needle, timeout);
  }
  // The connections accepted so far.
  int Connections() const;
  // Request n (from 1): its head as received, its body as sent before any gzip.
  std::string RequestHead(int n) const;
  std::string RequestBody(int n) const;

 private:
  TempDir dir_;
  std::optional<TestCertificates> certificates_;
  std::optional<Process> peer_;
  int port_ = 0;
};

}  // namespace testing_support
