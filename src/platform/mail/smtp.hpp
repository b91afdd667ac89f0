#pragma once
// The SMTP sender: one blocking delivery of one message per call, on a connection of its own
// (RFC 5321 with STARTTLS, AUTH CRAM-MD5/LOGIN/PLAIN and 8BITMIME). The connection starts in
// plain text; STARTTLS is used whenever the server offers it, with the chain verified against
// the system's roots plus `ca_file` and the certificate's name against `host`. PLAIN and LOGIN
// run only under TLS or to localhost, 127.0.0.1 or ::1. Every reply and write has a time-out,
// and reply lines are bounded, so a stalled or hostile server fails the call instead of
// holding it. The password appears in no error text.
//
// Thread safety: SendMail shares nothing between calls; call it from any number of threads.

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "platform/mail/mime.hpp"

namespace platform::mail {

struct SmtpOptions {
  std::string host;  // connected to, and the name the certificate must carry
  std::string port = "587";
  std::string user;  // empty: no authentication
  std::string password;
  std::string ca_file;  // optional PEM trust roots, added to the system's store
  std::string client_name = "localhost";
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds io_timeout = std::chrono::seconds(60);  // each reply and each write
  size_t max_reply_line = 4096;                                     // bytes, line end excluded
  int max_restarts = 1;  // new connections when the server closed at MAIL FROM
  const base::Clock* clock = &base::SystemClock();
  const base::TimeZone* zone = &base::LocalTimeZone();
};

// Composes `message` (Date taken when DATA is accepted) and delivers it. The error names the
// cause: the network or TLS error, or the refused command with the reply's code and text.
base::MaybeError SendMail(const SmtpOptions& options, const Message& message);

}  // namespace platform::mail
