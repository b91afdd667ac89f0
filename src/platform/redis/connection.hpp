#pragma once
// One Redis connection over TCP speaking RESP version 2: each Do writes one command (an array of
// bulk strings, binary-safe) and waits for its one reply; nothing is pipelined. There are no read
// or write time-outs: a server that never answers blocks Do until the TCP connection fails.
//
// A connection that fails (network error, protocol breach) closes its socket at once and stays
// broken: every later Do returns the same error without any traffic. A connection made by
// Failed(error) is broken from the start. An error reply is the command's error but leaves the
// connection usable.
//
// Thread safety: a Connection belongs to one thread at a time. Move-only.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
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
};

class Connection {
 public:
  // Connects to "host:port", the port read by the one port rule (base::ParseEndpoint: digits
  // from 1 to 65535 or a service name); an empty host is localhost. The operating system's
  // connect time-out applies. Error text: "dial tcp <address>: <cause>".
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

  // The error every later Do returns: the failure that broke the connection, or the close.
  const base::MaybeError& broken() const { return broken_; }

  // Closes the socket now; later commands fail. Idempotent.
  void Close();

 private:
  struct Context;
  Connection(std::unique_ptr<Context> context, base::MaybeError broken);

  std::unique_ptr<Context> context_;  // null once closed or never connected
  base::MaybeError broken_;
};

}  // namespace platform::redis
