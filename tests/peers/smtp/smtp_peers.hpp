#pragma once
// SMTP test peers on free loopback ports, each a /usr/bin/python3 child that binds port 0 and
// reports it:
//  - SmtpServer runs smtp_server.py on Debian's aiosmtpd: STARTTLS with a certificate from a
//    test CA made at start, AUTH PLAIN, LOGIN and CRAM-MD5 for one user, and every delivered
//    message kept on disk and decoded by Python's email package.
//  - ScriptedSmtpPeer runs scripted_smtp.py with a script of replies, for the faults a real
//    server does not produce; its transcript shows every line the client sent.
// Both are stopped (SIGKILL) and their folders removed on destruction.
//
// Thread safety: a peer object belongs to one test thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "test_certificates.hpp"

namespace testing_support {

// One message as the server received and decoded it.
struct ReceivedMail {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::vector<std::string> mail_options;  // e.g. "BODY=8BITMIME"
  bool tls = false;
  std::string auth;  // the mechanism that authenticated the session; empty: none
  std::string subject;
  std::string body;
  std::vector<std::string> header_names;
  std::string raw;  // the bytes after DATA, as stored
};

enum class SmtpTls { kStartTls, kNone };

class SmtpServer {
 public:
  struct Options {
    SmtpTls tls = SmtpTls::kStartTls;
    std::vector<std::string> certificate_names = {"localhost", "127.0.0.1"};
    std::vector<std::string> mechanisms = {"PLAIN", "LOGIN", "CRAM-MD5"};
    std::string user = "reports@example.com";
    std::string password = "s3cret-Pass word";
    std::string host = "127.0.0.1";
    std::vector<std::string> refused_recipients;  // RCPT TO gets 550 for these
  };

  // Throws std::runtime_error when the server does not come up.
  explicit SmtpServer(Options options);
  SmtpServer() : SmtpServer(Options{}) {}

  int port() const { return port_; }
  // The test CA's PEM file (empty without TLS).
  std::string ca_file() const { return certificates_ ? certificates_->ca_file.string() : ""; }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }

  // Waits until at least `count` messages are stored; returns all stored, in arrival order.
  std::vector<ReceivedMail> WaitForMessages(size_t count,
                                            std::chrono::milliseconds timeout = 20s) const;
  std::string Log() const;

 private:
  Options options_;
  TempDir dir_;
  std::optional<TestCertificates> certificates_;
  std::optional<Process> server_;
  int port_ = 0;
};

// One rule of a scripted peer; see scripted_smtp.py for the meaning of each field.
struct ScriptRule {
  std::string match;
  std::vector<std::string> reply;
  std::string action;  // "", "starttls", "data", "close", "silent" or "stall"
  bool once = false;
  std::string raw;
  std::vector<std::string> after = {"250 OK"};
  int trickle_ms = 0;  // > 0: the reply goes out one byte at a time, this far apart
};

struct SmtpScript {
  std::vector<std::string> greeting = {"220 scripted peer"};
  std::vector<ScriptRule> rules;
  std::vector<std::string> fallback = {"500 unrecognised"};
  std::vector<std::string> certificate_names;  // non-empty: make a certificate for "starttls"
};

class ScriptedSmtpPeer {
 public:
  // Throws std::runtime_error when the peer does not come up.
  explicit ScriptedSmtpPeer(const SmtpScript& script, const std::string& host = "127.0.0.1");

  int port() const { return port_; }
  std::string ca_file() const { return certificates_ ? certificates_->ca_file.string() : ""; }
  // Everything the peer printed: "C: " lines from the client, CONNECT/CLOSED markers.
  std::string Transcript() const { return peer_->Stdout(); }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    return peer_->WaitForStdout(needle, timeout);
  }

 private:
  TempDir dir_;
  std::optional<TestCertificates> certificates_;
  std::optional<Process> peer_;
  int port_ = 0;
};

}  // namespace testing_support
