/*
 * Sends Redis commands over one stream and parses the replies with hiredis's reader, one command
 * and one reply at a time. Dial opens the stream, with TLS if asked, and pairs it with a reader in
 * a Context; Do encodes a command, writes it and feeds received bytes to the reader until a reply
 * is complete. A non-null context_ means the connection is usable. A transport or protocol failure
 * drops the context and keeps the error in broken_, which later calls to Do return; an error reply
 * from the server leaves the connection open.
 */
#include "platform/redis/connection.hpp"

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include "platform/base/ascii.hpp"
#include "platform/base/host_port.hpp"
#include "platform/net/stream.hpp"
#include "platform/redis/impl/hiredis_reply.hpp"

namespace platform::redis {

using base::Error;
using base::Result;

namespace {

constexpr const char* kEmptyHost = "localhost";
constexpr const char* kLabel = "redis";
constexpr size_t kReadChunk = 16 * 1024;

// The cause alone of a stream error "redis: <what> <host:port>: <cause>".
std::string CauseOf(const Error& error, const std::string& what, const std::string& where) {
  // With `what` "connect" and `where` "db:6379", "redis: connect db:6379: connection refused"
  // gives "connection refused". A text with another heading comes back whole, which Dial uses to
  // tell that the step was a different one.
  const std::string prefix = std::string(kLabel) + ": " + what + " " + where + ": ";
  if (error.text.starts_with(prefix)) return error.text.substr(prefix.size());
  return error.text;
}

// Writes a RESP header line: kind '$' and n 5 give "$5" and a line end.
void AppendLength(std::string& out, char kind, size_t n) {
  // A 64-bit size has at most 20 digits, so the conversion cannot fail and `ec` needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out += kind;
  out.append(digits, end);
  out += "\r\n";
}

// The command as a RESP array of bulk strings.
void Encode(std::string& out, std::string_view command, std::span<const Arg> args) {
  out.clear();
  // The count includes the command itself: GET with the argument "key" is an array of 2, then
  // "$3", "GET", "$3", "key", each ended by CRLF. As lengths go ahead of the bytes, an argument
  // may hold line ends or NULs.
  AppendLength(out, '*', args.size() + 1);
  AppendLength(out, '$', command.size());
  out.append(command).append("\r\n");
  for (const Arg& arg : args) {
    const std::string_view bytes = arg.bytes();
    AppendLength(out, '$', bytes.size());
    out.append(bytes).append("\r\n");
  }
}

// The budget is only for the time-out text; the wait itself ends at the exact time point. Rounding
// is upward: 59998ms reads as 60s and 250.3ms as 251ms, while a time already past gives zero.
std::chrono::milliseconds BudgetLeft(std::chrono::steady_clock::time_point at) {
  using namespace std::chrono;
  const auto left = ceil<milliseconds>(at - steady_clock::now());
  if (left <= milliseconds::zero()) return milliseconds::zero();
  if (left >= seconds(1)) return ceil<seconds>(left);  // "60s", not "59998ms"
  return left;
}

}  // namespace

Arg::Arg(int64_t value) {
  auto [end, ec] = std::to_chars(digits_, digits_ + kMaxDigits, value);
  size_ = static_cast<size_t>(end - digits_);
}

// Everything that lives only as long as the connection works; resetting it closes the stream and
// frees the reader together.
struct Connection::Context {
  net::Stream stream;
  impl::ReaderPtr reader;
  std::optional<net::Deadline> deadline;
  std::string out;  // the command being sent; kept to reuse its capacity
};

Connection::Connection(std::unique_ptr<Context> context, base::MaybeError broken)
    : context_(std::move(context)), broken_(std::move(broken)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::Dial(std::string_view address, const DialOptions& options) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  Result<base::Endpoint> endpoint =
      base::ParseEndpoint(address, base::Transport::kTcp, base::PortUse::kConnect);
  if (!endpoint) return Error{"dial tcp " + endpoint.error().text};
  // An empty host means localhost, and an unset connect_timeout becomes max(), which the stream
  // takes as no limit of its own.
  net::StreamOptions stream_options{
      .host = endpoint->host.empty() ? kEmptyHost : endpoint->host,
      .port = endpoint->port,
      .label = kLabel,
      .connect_timeout = options.connect_timeout.value_or(std::chrono::milliseconds::max()),
      .keep_alive = options.keep_alive};
  Result<net::Stream> stream = net::Stream::Connect(stream_options);
  if (!stream) {
    const std::string where =
        base::JoinHostPort(stream_options.host, std::to_string(stream_options.port));
    std::string cause = CauseOf(stream.error(), "connect", where);
    // An unchanged text means that the heading was not "connect", so the same cut is tried for a
    // failed name lookup.
    if (cause == stream.error().text) cause = CauseOf(stream.error(), "resolve", where);
    // The system's error text as strerror(3) writes it ("Connection refused"), as these
    // lines have always read.
    if (stream.error().code != 0 && stream.error().code != ETIMEDOUT && !cause.empty()) {
      cause[0] = base::AsciiUpper(cause[0]);
    }
    return Error{prefix + cause, stream.error().code};
  }
  if (options.tls != nullptr) {
    // The handshake gets a fresh budget instead of what connecting left over: with a
    // connect_timeout of 5s, Dial may take up to 10s in all.
    const net::Deadline deadline = options.connect_timeout
                                       ? net::Deadline::After(*options.connect_timeout)
                                       : net::Deadline::Never();
    // The stream keeps relying on *options.tls, so that context must outlive the connection.
    if (auto error = stream->StartTls(*options.tls, deadline); !error.ok()) {
      return Error{
          prefix + "TLS handshake: " + CauseOf(*error, "TLS handshake with", stream->where()),
          error->code};
    }
  }
  // These functions make the reader build this layer's own reply objects, which is why Do collects
  // them with TakeReply.
  impl::ReaderPtr reader(redisReaderCreateWithFunctions(impl::ReplyFunctions()));
  if (!reader) return Error{prefix + "out of memory"};
  return Connection(
      std::make_unique<Context>(Context{std::move(*stream), std::move(reader), std::nullopt, {}}),
      std::nullopt);
}

// A connection that was never open: each Do returns `error`, so the caller can handle a failed
// dial at its first command.
Connection Connection::Failed(Error error) { return Connection(nullptr, std::move(error)); }

// The deadline is a point in time that holds for every later Do until it is replaced or cleared;
// it does not restart with each command. Without a context the call does nothing.
void Connection::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!context_) return;
  if (!deadline) {
    context_->deadline.reset();
    return;
  }
  context_->deadline = net::Deadline{*deadline, BudgetLeft(*deadline)};
}

// Frees the stream and the reader, so callers must build the error text first and must not touch
// the context afterwards.
Error Connection::Break(Error error) {
  broken_ = error;
  context_.reset();
  return error;
}

Result<Reply> Connection::Do(std::string_view command, std::span<const Arg> args) {
  if (!context_) {
    // broken_ can be empty here after a move, which takes the context away without recording an
    // error.
    if (!broken_.ok()) return *broken_;
    return Error{"redis: connection closed"};
  }
  Context& c = *context_;
  const net::Deadline deadline = c.deadline.value_or(net::Deadline::Never());
  // Checked before anything is written, so a command is not sent once its time is up. The
  // connection is given up all the same.
  if (c.deadline && deadline.passed()) {
    return Break(Error{std::string(kLabel) + ": " + c.stream.where() + ": timed out after " +
                           net::BudgetText(deadline.budget),
                       ETIMEDOUT});
  }
  Encode(c.out, command, args);
  // Part of the command may already be on the wire, and the server would read the next command as
  // the rest of it.
  if (auto error = c.stream.Write(c.out, deadline); !error.ok()) return Break(std::move(*error));
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(c.reader.get(), &raw) != REDIS_OK) {
      return Break(Error{std::string("redis: ") + c.reader->errstr});
    }
    // A null `raw` means that the reply is still incomplete; the reader keeps what it has and the
    // loop fetches more.
    if (raw != nullptr) {
      impl::ReplyPtr reply = impl::TakeReply(raw);
      // The reply was read to its end, so the stream is still in step and the connection stays
      // usable. Only the outermost reply is checked; an error inside an array stays within the
      // returned reply.
      if (reply->kind == Reply::Kind::kError) return Error{std::move(reply->text)};
      return std::move(*reply);
    }
    char chunk[kReadChunk];
    Result<size_t> got = c.stream.ReadSome(chunk, deadline);
    if (!got) return Break(got.error());
    // The reader copies the bytes into its own buffer, so `chunk` can be filled anew on the next
    // round.
    if (redisReaderFeed(c.reader.get(), chunk, *got) != REDIS_OK) {
      return Break(Error{std::string("redis: ") + c.reader->errstr});
    }
  }
}

void Connection::Close() {
  context_.reset();
  // An earlier failure is kept, so later calls still report the original cause; closing again
  // changes nothing.
  if (broken_.ok()) broken_ = Error{"redis: connection closed"};
}

}  // namespace platform::redis
