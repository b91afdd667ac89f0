#pragma once
// One Redis connection over TCP, plain or TLS from the first byte (a net::Stream), speaking RESP
// version 2: each Do writes one command (an array of bulk strings, binary-safe) and waits for its
// one reply; nothing is pipelined. Without a deadline there are no read or write time-outs: a
// server that never answers blocks Do until the TCP connection fails. With one (SetDeadline), no
// Do runs past it.
//
// A connection that fails (network error, time-out, protocol breach) closes its socket at once
// and stays broken: every later Do returns the same error without any traffic, and a pool drops
// it. A connection made by Failed(error) is broken from the start. An error reply is the
// command's error but leaves the connection usable.
//
// Thread safety: a Connection belongs to one thread at a time. Move-only.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/net/tls_context.hpp"
#include "platform/redis/reply.hpp"

namespace platform::redis {

// One command argument: bytes as they are, or an integer sent as its decimal text. Holds a view
// of string arguments: REQUIRES the bytes outlive the Do call.
class Arg {
 public:
  Arg(std::string_view bytes) : data_(bytes.data()), size_(bytes.size()) {}  // NOLINT
  Arg(const std::string& bytes) : Arg(std::string_view(bytes)) {}            // NOLINT
  Arg(const char* bytes) : Arg(std::string_view(bytes)) {}                   // NOLINT
  Arg(int64_t value);                                                        // NOLINT
  Arg(int value) : Arg(static_cast<int64_t>(value)) {}                       // NOLINT

  std::string_view bytes() const {
    return data_ != nullptr ? std::string_view(data_, size_) : std::string_view(digits_, size_);
  }

 private:
  static constexpr size_t kMaxDigits = 24;  // "-9223372036854775808" fits
  const char* data_ = nullptr;              // null: the integer's text is in digits_
  size_t size_ = 0;
  char digits_[kMaxDigits] = {};
};

struct DialOptions {
  // TCP keep-alive probe period (idle time and interval); zero leaves keep-alive off.
  std::chrono::seconds keep_alive = std::chrono::minutes(5);
  // Set: TLS from the first byte, the server's chain verified against this context's roots and
  // its certificate's name against the address's host. REQUIRES: the context outlives the
  // connection. Null: plain TCP.
  const net::TlsClientContext* tls = nullptr;
  // Bounds the TCP connect and the TLS handshake; unset: the operating system's connect time-out,
  // and the handshake waits as long as the server takes.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

class Connection {
 public:
  // Connects to "host:port", the port read by the one port rule (base::ParseEndpoint: digits
  // from 1 to 65535 or a service name); an empty host is localhost; then starts TLS when the
  // options say so. Error text: "dial tcp <address>: <cause>", for a failed handshake
  // "dial tcp <address>: TLS handshake: <cause>" (the verify error in brackets).
  static base::Result<Connection> Dial(std::string_view address, const DialOptions& options = {});
  // A connection that never connected: every Do returns `error` at once.
  static Connection Failed(base::Error error);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Sends `command` with `args` and reads its reply. An error reply gives the server's text as
  // the error.
  base::Result<Reply> Do(std::string_view command, std::span<const Arg> args);
  base::Result<Reply> Do(std::string_view command, std::initializer_list<Arg> args = {}) {
    return Do(command, std::span<const Arg>(args.begin(), args.size()));
  }

  // From now on no Do runs past `deadline`: a Do that starts after it, or whose I/O would run
  // past it, fails with "redis: <host:port>: timed out after <budget>" (the budget is the time
  // left when this is called) and breaks the connection. nullopt: no deadline, as at the start.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // The error every later Do returns: the failure that broke the connection, or the close.
  const base::MaybeError& broken() const { return broken_; }

  // Closes the socket now; later commands fail. Idempotent.
  void Close();

 private:
  struct Context;
  Connection(std::unique_ptr<Context> context, base::MaybeError broken);

  base::Error Break(base::Error error);

  std::unique_ptr<Context> context_;  // null once closed or never connected
  base::MaybeError broken_;
};

}  // namespace platform::redis
