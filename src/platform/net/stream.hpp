#pragma once
// One client TCP connection, plain or TLS, blocking with deadlines. The socket is non-blocking
// and every call waits on it with poll(2) until the call's deadline, so a stalled peer fails the
// call instead of holding it; a missed deadline closes the connection, so later calls fail at
// once. Writes never raise SIGPIPE. A stream holds one descriptor and starts no thread.
//
// Every error text is headed by the stream's label and names the peer:
//   "<label>: connect host:port: connection refused"
//   "<label>: read from host:port: timed out after 60s"
//   "<label>: read from host:port: connection closed by the server"
//   "<label>: TLS handshake with host:port: certificate verify failed (unable to get local
//    issuer certificate)"
//
// Thread safety: a Stream belongs to one thread at a time. Move-only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/net/tls_context.hpp"

namespace platform::net {

// A point in time by which an operation must end, and the budget it was given, which the
// time-out error names ("... timed out after 60s").
struct Deadline {
  // The steady clock's now plus `budget`.
  static Deadline After(std::chrono::milliseconds budget);
  // No end: the call waits as long as the peer takes.
  static Deadline Never();
  // The earlier of the two; its budget is the one that deadline was given.
  static Deadline Earlier(const Deadline& a, const Deadline& b);

  bool passed() const { return std::chrono::steady_clock::now() >= at; }

  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds budget{0};
};

// "60s" or "300ms": a budget as the time-out errors write it.
std::string BudgetText(std::chrono::milliseconds budget);

struct StreamOptions {
  std::string host;  // resolved with getaddrinfo; every address tried in turn
  uint16_t port = 0;
  // Heads every error text; the SMTP sender passes "smtp".
  std::string label;
  // std::chrono::milliseconds::max(): none of the stream's own (the operating system's applies).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // TCP keep-alive probe period (idle time and interval); zero leaves keep-alive off.
  std::chrono::seconds keep_alive{0};
};

class Stream {
 public:
  // Resolves options.host and connects to the first address that answers, all within
  // options.connect_timeout. A descriptor that cannot be had reads "too many open files".
  static base::Result<Stream> Connect(const StreamOptions& options);

  // Starts TLS on the connection (at once after Connect for implicit TLS, or after a STARTTLS
  // exchange), verifying the chain against `tls`'s roots and the certificate's name against
  // options.host (a literal IP is matched as an address). The stream buffers nothing of its
  // own, so nothing read before this call is taken for TLS data.
  // REQUIRES: `tls` outlives the stream; TLS is not started yet.
  base::MaybeError StartTls(const TlsClientContext& tls, Deadline deadline);

  // At least one byte, at most `buffer.size()`. The end of the stream is an error ("connection
  // closed by the server"), and closed_by_peer() is then true.
  base::Result<size_t> ReadSome(std::span<char> buffer, Deadline deadline);
  // All of `bytes`.
  base::MaybeError Write(std::string_view bytes, Deadline deadline);

  // For a kept-alive connection before it is reused: true when the peer has closed it or sent
  // something unasked (either way it must not carry another request). Does not block.
  bool PeerClosedOrSpoke() const;

  // Closes the connection now; later calls fail. Idempotent.
  void Close();

  bool open() const;
  bool tls() const;
  // True once a call has seen the peer close the connection (end of stream, reset, broken pipe).
  bool closed_by_peer() const;
  const std::string& where() const;  // "host:port", IPv6 literals in brackets
  const std::string& label() const;

  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

 private:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::net
