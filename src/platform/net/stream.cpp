/*
 * Presents a non-blocking TCP socket as blocking calls with deadlines, in plain text or under TLS.
 * Connect yields a plain stream; StartTls lays an SSL object over the same descriptor, and from
 * then on ReadSome and Write go through SslCall instead of recv and send. Reads and writes try the
 * operation first and poll only when the socket is not ready. Impl holds the shared state: a
 * missed deadline closes the connection, and a close by the peer is remembered in closed_by_peer,
 * which callers can ask for after an error.
 */
#include "platform/net/stream.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/ascii.hpp"
#include "platform/base/errno_text.hpp"
#include "platform/base/host_port.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/net/impl/openssl_errors.hpp"
#include "platform/net/impl/tls_context_access.hpp"

namespace platform::net {

namespace {

using Clock = std::chrono::steady_clock;
using impl::OpenSslErrors;

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

struct AddrInfoFree {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

bool IsDescriptorShortage(int code) { return code == EMFILE || code == ENFILE; }

bool IsClosedByPeer(int code) { return code == ECONNRESET || code == EPIPE; }

// --- The socket BIO of TLS connections -------------------------------------------------------
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a connection the peer
// has closed; this one sends with MSG_NOSIGNAL. The descriptor is the stream's, not owned.

int DescriptorOf(BIO* bio) {
  // The BIO's data pointer holds the descriptor number itself, put there by StartTls, and is not
  // an address to read from.
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

// The retry flag tells OpenSSL whether -1 means "not now" or a real error; SslCall sees the first
// as SSL_ERROR_WANT_WRITE and waits. The flags are cleared first so that an old one cannot turn a
// real error into a wait.
int BioWrite(BIO* bio, const char* data, int size) noexcept {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(DescriptorOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

int BioRead(BIO* bio, char* data, int size) noexcept {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(DescriptorOf(bio), data, static_cast<size_t>(size), 0);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

int BioPuts(BIO* bio, const char* text) noexcept {
  return BioWrite(bio, text, static_cast<int>(std::char_traits<char>::length(text)));
}

// OpenSSL flushes the BIO during the handshake and takes 0 for a failure, so flush must report
// success although nothing is buffered here. Other commands are answered as unsupported.
long BioControl(BIO*, int command, long, void*) noexcept {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) noexcept {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, kept for the life of the process.
const BIO_METHOD* SocketBioMethod() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mirabelt socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// What became of waiting for a descriptor.
enum class Wait { kReady, kTimedOut, kFailed };

// Waits until `fd` is ready for `events` or `deadline` passes. kFailed leaves errno set.
Wait WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up: 0.4 ms left must become 1, as 0 would report the time-out too early. The rest is
    // worked out afresh on each pass, so signals do not lengthen the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::kTimedOut;
    pollfd p{fd, events, 0};
    // poll takes an int, so a far deadline such as Never() is waited for in slices of at most
    // 2147483647 ms, about 24.8 days.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n > 0) return Wait::kReady;  // errors and hang-ups show in the call that follows
    if (n == 0) continue;            // the loop's clock check ends it
    if (errno != EINTR) return Wait::kFailed;
  }
}

base::MaybeError EnableKeepAlive(int fd, std::chrono::seconds period) {
  const int on = 1;
  const int seconds = static_cast<int>(period.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
    return base::Error{base::ErrnoText(errno), errno};
  }
  return base::kOk;
}

}  // namespace

Deadline Deadline::After(std::chrono::milliseconds budget) {
  return Deadline{Clock::now() + budget, budget};
}

Deadline Deadline::Never() { return Deadline{Clock::time_point::max(), {}}; }

// The budget travels with its deadline, so a time-out names the limit that ended the wait. On a
// tie `a` wins.
Deadline Deadline::Earlier(const Deadline& a, const Deadline& b) { return b.at < a.at ? b : a; }

// Whole seconds are shortened, 60000 giving "60s"; anything else stays in milliseconds, 1500
// giving "1500ms".
std::string BudgetText(std::chrono::milliseconds budget) {
  if (budget.count() % 1000 == 0) return std::to_string(budget.count() / 1000) + "s";
  return std::to_string(budget.count()) + "ms";
}

struct Stream::Impl {
  Impl(std::string label_in, std::string where_in)
      : label(std::move(label_in)), where(std::move(where_in)) {}

  // Runs one OpenSSL call until it succeeds (a positive result), waiting on the socket for
  // what it wants, within `deadline`.
  template <typename Call>
  base::Result<int> SslCall(Call call, const Deadline& deadline, const std::string& what) {
    for (;;) {
      if (!ssl || !fd.valid()) return Fail(what, EBADF);
      // SSL_get_error looks at the thread's error queue, so leftovers would distort its answer.
      // errno is zeroed for a like reason: further down, zero has to mean that the stream ended
      // without a system error.
      ERR_clear_error();
      errno = 0;
      const int n = call();
      if (n > 0) return n;
      const int kind = SSL_get_error(ssl.get(), n);
      const int saved_errno = errno;
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        // The wait follows what OpenSSL asks for, not the kind of call: a read may need to write,
        // and the reverse. The call is then repeated with the same arguments, as SSL_write demands
        // after such a result.
        if (auto error = Await(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, what);
            !error.ok()) {
          return *error;
        }
        continue;
      }
      if (kind == SSL_ERROR_ZERO_RETURN) return ClosedByPeer(what);
      if (kind == SSL_ERROR_SYSCALL) {
        if (saved_errno == 0) return ClosedByPeer(what);  // the end of the stream
        return Fail(what, saved_errno);
      }
      const unsigned long error = ERR_peek_last_error();
      // A peer that drops the connection without the TLS close message shows up as this protocol
      // error. It is treated like an orderly close, so closed_by_peer is set for both.
      if (ERR_GET_LIB(error) == ERR_LIB_SSL &&
          ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return ClosedByPeer(what);
      }
      const char* reason = ERR_reason_error_string(error);
      std::string text = reason != nullptr ? reason : "TLS error";
      ERR_clear_error();
      return base::Error{label + ": " + what + ": " + text};
    }
  }

  // Waits for the socket; a missed deadline closes it.
  base::MaybeError Await(short events, const Deadline& deadline, const std::string& what) {
    switch (WaitFor(fd.get(), events, deadline.at)) {
      case Wait::kReady:
        return base::kOk;
      case Wait::kTimedOut:
        return TimedOut(what, deadline.budget);
      case Wait::kFailed:
        return Fail(what, errno);
    }
    return base::kOk;
  }

  base::Error TimedOut(const std::string& what, std::chrono::milliseconds budget) {
    // The exchange is cut at an unknown point: on an open connection, a late answer could be read
    // as the reply to something sent afterwards. This frees ssl as well, so code that runs after a
    // failed SslCall has to check it for null.
    Close();
    return base::Error{label + ": " + what + ": timed out after " + BudgetText(budget), ETIMEDOUT};
  }

  base::Error ClosedByPeer(const std::string& what) {
    closed_by_peer = true;
    return base::Error{label + ": " + what + ": connection closed by the server"};
  }

  base::Error Fail(const std::string& what, int code) {
    if (IsClosedByPeer(code)) closed_by_peer = true;
    return base::Error{label + ": " + what + ": " + base::ErrnoText(code), code};
  }

  void Close() {
    ssl.reset();
    (void)fd.Reset();
  }

  const std::string label;
  const std::string where;
  std::string host;
  base::UniqueFd fd;
  SslPtr ssl;  // from StartTls on; it uses fd, so it is declared after it and freed first
  // Set only once a handshake has succeeded, whereas ssl is non-null during one too. Close leaves
  // it as it is.
  bool tls = false;
  bool closed_by_peer = false;
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&& other) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept = default;
Stream::~Stream() = default;

base::Result<Stream> Stream::Connect(const StreamOptions& options) {
  auto impl = std::make_unique<Impl>(
      options.label, base::JoinHostPort(options.host, std::to_string(options.port)));
  impl->host = options.host;
  const std::string& where = impl->where;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Cleared so that the errno read after the call is not a leftover from earlier work; it is saved
  // at once, before another call can change it.
  errno = 0;
  const int status =
      ::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &found);
  const int resolve_errno = errno;
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  if (status != 0) {
    // A lookup that could not open the hosts file or a DNS socket reports the name as not
    // found; the errno it leaves says why.
    if (IsDescriptorShortage(resolve_errno) || (status == EAI_SYSTEM && resolve_errno != 0)) {
      return impl->Fail("resolve " + where, resolve_errno);
    }
    std::string why = ::gai_strerror(status);
    if (!why.empty()) why[0] = base::AsciiLower(why[0]);
    return base::Error{options.label + ": resolve " + where + ": " + why};
  }
  // One deadline for all addresses, counted from the end of the lookup. The maximum is handled
  // apart because adding it to the present time would overflow.
  const Clock::time_point deadline = options.connect_timeout == std::chrono::milliseconds::max()
                                         ? Clock::time_point::max()
                                         : Clock::now() + options.connect_timeout;
  int last_errno = ECONNREFUSED;
  // Takes the first address that connects, in the resolver's order. A failed one leaves only its
  // errno, and its descriptor is closed as `fd` goes out of scope; if none works, the last errno
  // is reported.
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      last_errno = errno;
      // The next address would need a descriptor too, and trying it could replace this cause with
      // a less telling one.
      if (IsDescriptorShortage(last_errno)) break;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_errno = errno;
        continue;
      }
      const Wait wait = WaitFor(fd.get(), POLLOUT, deadline);
      if (wait == Wait::kTimedOut)
        return impl->TimedOut("connect " + where, options.connect_timeout);
      // Ready for writing means just that the attempt has ended. SO_ERROR tells how: 0 for
      // connected, otherwise the errno of the failure.
      int error = 0;
      socklen_t length = sizeof error;
      if (wait == Wait::kFailed) {
        error = errno;
      } else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
      if (error != 0) {
        last_errno = error;
        continue;
      }
    }
    if (options.keep_alive.count() > 0) {
      if (auto error = EnableKeepAlive(fd.get(), options.keep_alive); !error.ok()) {
        return impl->Fail("set keep-alive on " + where, error->code);
      }
    }
    impl->fd = std::move(fd);
    return Stream(std::move(impl));
  }
  return impl->Fail("connect " + where, last_errno);
}

base::MaybeError Stream::StartTls(const TlsClientContext& tls, Deadline deadline) {
  Impl& s = *impl_;
  if (!s.fd.valid()) return s.Fail("TLS handshake with " + s.where, EBADF);
  s.ssl.reset(SSL_new(impl::TlsContextAccess::Get(tls)));
  const BIO_METHOD* method = SocketBioMethod();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (!s.ssl || bio == nullptr) {
    BIO_free(bio);
    s.ssl.reset();
    return base::Error{s.label + ": start TLS: " + OpenSslErrors()};
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(s.fd.get())));
  SSL_set_bio(s.ssl.get(), bio, bio);  // the SSL owns the BIO from here on
  SSL_set_connect_state(s.ssl.get());
  unsigned char address[sizeof(in6_addr)];
  // Server name indication carries DNS names only, and certificates list addresses apart from
  // names. So "mail.example" is announced and matched as a host name, while "::1" is only matched
  // as an address. This has to be set before the handshake, which uses it.
  const bool literal = ::inet_pton(AF_INET, s.host.c_str(), address) == 1 ||
                       ::inet_pton(AF_INET6, s.host.c_str(), address) == 1;
  if (!literal) {
    if (SSL_set_tlsext_host_name(s.ssl.get(), s.host.c_str()) != 1 ||
        SSL_set1_host(s.ssl.get(), s.host.c_str()) != 1) {
      s.ssl.reset();
      return base::Error{s.label + ": set the TLS host name: " + OpenSslErrors()};
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl.get()), s.host.c_str()) != 1) {
    s.ssl.reset();
    return base::Error{s.label + ": set the TLS peer address: " + OpenSslErrors()};
  }
  auto done = s.SslCall([&s] { return SSL_do_handshake(s.ssl.get()); }, deadline,
                        "TLS handshake with " + s.where);
  if (!done) {
    // A missed deadline has closed the connection already, and freed the TLS state with it.
    const long verify = s.ssl ? SSL_get_verify_result(s.ssl.get()) : X509_V_OK;
    std::string text = done.error().text;
    if (verify != X509_V_OK) {
      text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    }
    return base::Error{text, done.error().code};
  }
  s.tls = true;
  return base::kOk;
}

// Returns at least one byte or an error, as the end of the stream is an error here. `buffer` must
// not be empty: recv would return 0 for it, which reads as a close.
base::Result<size_t> Stream::ReadSome(std::span<char> buffer, Deadline deadline) {
  Impl& s = *impl_;
  const std::string what = "read from " + s.where;
  if (s.ssl) {
    const int size = static_cast<int>(std::min<size_t>(buffer.size(), INT32_MAX));
    auto n = s.SslCall([&] { return SSL_read(s.ssl.get(), buffer.data(), size); }, deadline, what);
    if (!n) return n.error();
    return static_cast<size_t>(*n);
  }
  for (;;) {
    if (!s.fd.valid()) return s.Fail(what, EBADF);
    const ssize_t n = ::recv(s.fd.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return s.ClosedByPeer(what);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return s.Fail(what, errno);
    if (auto error = s.Await(POLLIN, deadline, what); !error.ok()) return *error;
  }
}

// Returns once all of `bytes` has been taken, under one deadline however many sends that needs.
// After an error a part may already have gone out, so the same bytes cannot simply be sent again.
// Empty input succeeds without touching the socket.
base::MaybeError Stream::Write(std::string_view bytes, Deadline deadline) {
  Impl& s = *impl_;
  const std::string what = "write to " + s.where;
  while (!bytes.empty()) {
    if (s.ssl) {
      auto n = s.SslCall(
          [&] {
            return SSL_write(s.ssl.get(), bytes.data(),
                             static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX)));
          },
          deadline, what);
      if (!n) return n.error();
      bytes.remove_prefix(static_cast<size_t>(*n));
      continue;
    }
    if (!s.fd.valid()) return s.Fail(what, EBADF);
    const ssize_t n = ::send(s.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return s.Fail(what, errno);
    if (auto error = s.Await(POLLOUT, deadline, what); !error.ok()) return error;
  }
  return base::kOk;
}

// Asks without blocking whether an idle connection is unfit for reuse; true covers a close, an
// error and data nobody asked for.
bool Stream::PeerClosedOrSpoke() const {
  Impl& s = *impl_;
  if (!s.fd.valid()) return true;
  // Bytes already decrypted sit in OpenSSL's buffer, where poll cannot see them.
  if (s.ssl && SSL_pending(s.ssl.get()) > 0) return true;
  pollfd p{s.fd.get(), POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  if (n < 0) return true;
  if (n == 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  if (!s.ssl) return true;  // bytes unasked, or the end of the stream
  // Under TLS the peer may send records that carry no data (TLS 1.3 session tickets): those
  // leave the connection fit for reuse. Peek to tell them from data and from a close.
  ERR_clear_error();
  char byte;
  const int got = SSL_peek(s.ssl.get(), &byte, 1);
  if (got > 0) return true;
  const int kind = SSL_get_error(s.ssl.get(), got);
  ERR_clear_error();
  // Wanting more input means that the records held no data: the connection is quiet, hence false.
  return kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE;
}

void Stream::Close() { impl_->Close(); }
// The null test covers a stream that was moved from; the other accessors need one that was not.
bool Stream::open() const { return impl_ && impl_->fd.valid(); }
bool Stream::tls() const { return impl_->tls; }
bool Stream::closed_by_peer() const { return impl_->closed_by_peer; }
const std::string& Stream::where() const { return impl_->where; }
const std::string& Stream::label() const { return impl_->label; }

}  // namespace platform::net
