/*
 * Carries commands to a Redis server through a blocking hiredis context. Dial connects and
 * installs the reply functions, and Do lays out the words of a command, sends them and takes
 * ownership of the Reply tree that comes back. A null context_ means no socket, and broken_ then
 * normally says why.
 */
#include "platform/redis/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "platform/base/errno_text.hpp"
#include "platform/base/host_port.hpp"
#include "platform/redis/impl/hiredis_reply.hpp"

namespace platform::redis {

using base::Error;
using base::Result;

namespace {

// Commands of up to this many words pass their argument vectors on the stack.
constexpr size_t kInlineWords = 8;
constexpr const char* kEmptyHost = "localhost";

// One period serves both timers: with 300 seconds, the first probe goes out after 300 idle seconds
// and unanswered ones repeat every 300. The number of probes before the connection is dropped
// stays the system's setting.
base::MaybeError EnableKeepAlive(int fd, std::chrono::seconds period) {
  const int on = 1;
  const int seconds = static_cast<int>(period.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
    // Saved first, since building the text may change errno.
    const int code = errno;
    return Error{"setsockopt: " + base::ErrnoText(code), code};
  }
  return std::nullopt;
}

}  // namespace

// data_ stays null, so bytes() reads the object's own digits_ and a copied Arg needs no pointer
// adjusted. The value -42 gives size_ 3; no terminating NUL is written or needed.
Arg::Arg(int64_t value) {
  auto [end, ec] = std::to_chars(digits_, digits_ + kMaxDigits, value);
  size_ = static_cast<size_t>(end - digits_);
}

struct Connection::Context {
  impl::ContextPtr handle;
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
  const std::string host = endpoint->host.empty() ? kEmptyHost : endpoint->host;
  impl::ContextPtr handle(redisConnect(host.c_str(), endpoint->port));
  if (!handle) return Error{prefix + "out of memory"};
  if (handle->err != 0) return Error{prefix + handle->errstr};
  // Must precede the first command: with its default functions the reader would build redisReply
  // objects, and TakeReply would cast them to the wrong type.
  handle->reader->fn = impl::ReplyFunctions();
  if (options.keep_alive.count() > 0) {
    if (base::MaybeError error = EnableKeepAlive(handle->fd, options.keep_alive)) {
      return Error{prefix + error->text, error->code};
    }
  }
  return Connection(std::make_unique<Context>(Context{std::move(handle)}), std::nullopt);
}

Connection Connection::Failed(Error error) { return Connection(nullptr, std::move(error)); }

Result<Reply> Connection::Do(std::string_view command, std::span<const Arg> args) {
  if (!context_) {
    if (broken_) return *broken_;
    // Reached after a move: the context has gone to the other object and no error was recorded
    // here.
    return Error{"redis: connection closed"};
  }
  // The command name is word 0, sent as one bulk string without splitting at blanks, so a
  // subcommand belongs in args. Seven arguments make 8 words and stay on the stack; eight make 9
  // and use the vectors.
  const size_t words = args.size() + 1;
  std::array<const char*, kInlineWords> inline_argv;
  std::array<size_t, kInlineWords> inline_lens;
  std::vector<const char*> heap_argv;
  std::vector<size_t> heap_lens;
  const char** argv = inline_argv.data();
  size_t* lens = inline_lens.data();
  if (words > kInlineWords) {
    heap_argv.resize(words);
    heap_lens.resize(words);
    argv = heap_argv.data();
    lens = heap_lens.data();
  }
  argv[0] = command.data();
  lens[0] = command.size();
  for (size_t i = 0; i < args.size(); ++i) {
    // For an integer this view points into the Arg itself, so it must come from the caller's
    // element, not from a local copy.
    std::string_view bytes = args[i].bytes();
    argv[i + 1] = bytes.data();
    lens[i + 1] = bytes.size();
  }
  redisContext* c = context_->handle.get();
  impl::ReplyPtr reply = impl::TakeReply(redisCommandArgv(c, static_cast<int>(words), argv, lens));
  if (!reply) {
    // The text is copied out before the reset below frees the context that holds errstr.
    Error error{c->errstr[0] != '\0' ? std::string("redis: ") + c->errstr
                                     : std::string("redis: connection failed")};
    broken_ = error;
    context_.reset();
    return error;
  }
  if (reply->kind == Reply::Kind::kError) return Error{std::move(reply->text)};
  return std::move(*reply);
}

void Connection::Close() {
  context_.reset();
  // An earlier failure is kept, so later commands still report the original cause.
  if (!broken_) broken_ = Error{"redis: connection closed"};
}

}  // namespace platform::redis
