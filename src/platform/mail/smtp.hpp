#pragma once
// The SMTP sender: one blocking delivery of one message per call, on a connection of its own
// (RFC 5321 with STARTTLS, AUTH CRAM-MD5/LOGIN/PLAIN and 8BITMIME). The connection starts in
// plain text; STARTTLS is used whenever the server offers it, with the chain verified against
// the roots of the sender's TlsClientContext and the certificate's name against `host`. PLAIN
// and LOGIN run only under TLS or to localhost, 127.0.0.1 or ::1. Every reply and write has a
// time-out, and reply lines are bounded, so a stalled or hostile server fails the call instead
// of holding it. The password appears in no error text.
//
// A delivery holds one descriptor, its socket, and waits on it with poll(2); it starts no
// thread. The trust roots are loaded once, into the TlsClientContext that every delivery of a
// sender shares.
//
// Thread safety: a TlsClientContext is built and given its roots on one thread, then handed to
// an SmtpSender and never changed. SmtpSender::Send may run on any number of threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"
#include "platform/mail/mime.hpp"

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

// The TLS client settings of every delivery: the trust roots, loaded once, and peer
// verification switched on. Move-only.
class TlsClientContext {
 public:
  // A context trusting the system's roots (OpenSSL's default file and folder, which
  // SSL_CERT_FILE and SSL_CERT_DIR override). The default file is read now, whole.
  static base::Result<TlsClientContext> WithSystemRoots();

  // Adds every certificate of the PEM file `path` as a trust root. Fails when the file cannot be
  // read or holds no certificate; the error's text is the cause alone ("no such file or
  // directory", "holds no PEM certificate"), for the caller to name the file its own way.
  // REQUIRES: no sender uses the context yet.
  base::MaybeError AddRootsFrom(const std::string& path);

  TlsClientContext(TlsClientContext&& other) noexcept;
  TlsClientContext& operator=(TlsClientContext&& other) noexcept;
  ~TlsClientContext();

 private:
  friend class SmtpSender;
  struct Impl;
  explicit TlsClientContext(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

class SmtpSender {
 public:
  SmtpSender(SmtpOptions options, TlsClientContext tls);

  // Composes `message` (Date taken when DATA is accepted) and delivers it. The error names the
  // cause: the network or TLS error, or the refused command with the reply's code and text. A
  // descriptor that cannot be had reads "too many open files", wherever it was needed.
  base::MaybeError Send(const Message& message) const;

  const SmtpOptions& options() const { return options_; }

 private:
  SmtpOptions options_;
  TlsClientContext tls_;
};

}  // namespace platform::mail
