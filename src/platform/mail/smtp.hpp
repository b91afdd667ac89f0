#pragma once
// The SMTP sender: one blocking delivery of one message per call, on a connection of its own
// (RFC 5321 with STARTTLS, AUTH CRAM-MD5/LOGIN/PLAIN and 8BITMIME). The connection starts in
// plain text; STARTTLS is used whenever the server offers it, with the chain verified against
// the roots of the sender's TlsClientContext and the certificate's name against `host`. PLAIN
// and LOGIN run only under TLS or to localhost, 127.0.0.1 or ::1. Every reply and write has a
// time-out, and reply lines are bounded, so a stalled or hostile server fails the call instead
// of holding it. The password appears in no error text.
//
// A delivery holds one net::Stream, a socket it waits on with poll(2); it starts no thread. The
// trust roots are loaded once, into the net::TlsClientContext that every delivery of a sender
// shares.
//
// Thread safety: the TlsClientContext is handed to the SmtpSender built and never changed
// afterwards. SmtpSender::Send may run on any number of threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "platform/mail/mime.hpp"
#include "platform/net/stream.hpp"
#include "platform/net/tls_context.hpp"

namespace platform::mail {

struct SmtpOptions {
  std::string host;  // connected to, and the name the certificate must carry
  uint16_t port = 587;
  std::string user;  // empty: no authentication
  std::string password;
  std::string client_name = "localhost";
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds io_timeout = std::chrono::seconds(60);  // each reply and each write
  size_t max_reply_line = 4096;                                     // bytes, line end excluded
  int max_restarts = 1;  // new connections when the server closed at MAIL FROM
  const base::Clock* clock = &base::SystemClock();
  const base::TimeZone* zone = &base::LocalTimeZone();
};

class SmtpSender {
 public:
  SmtpSender(SmtpOptions options, net::TlsClientContext tls);

  // Composes `message` (Date taken when DATA is accepted) and delivers it. The error names the
  // cause: the network or TLS error, or the refused command with the reply's code and text. A
  // descriptor that cannot be had reads "too many open files", wherever it was needed.
  // With `deadline`, no step of the delivery (connect, reply, write) runs past it, and a step it
  // cuts short fails with "... timed out after <the deadline's budget>"; without one, only the
  // per-step time-outs of the options apply.
  base::MaybeError Send(const Message& message,
                        std::optional<net::Deadline> deadline = std::nullopt) const;

  const SmtpOptions& options() const { return options_; }

 private:
  SmtpOptions options_;
  net::TlsClientContext tls_;
};

}  // namespace platform::mail
