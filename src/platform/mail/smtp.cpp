/*
 * Delivers one mail per call over SMTP, each attempt on a fresh connection. Send first has Open
 * connect, greet, switch to TLS where offered and log in, then has Transfer carry the envelope and
 * the message. Both speak through Connection, which writes one command and waits for its reply
 * before the next may go out. Underneath, non-blocking socket and OpenSSL calls are repeated after
 * poll until they succeed, fail or pass a deadline. Failures come back as error values, and a
 * connection closed by the server at MAIL FROM is the one case that Send tries again.
 */
#include "platform/mail/smtp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/ascii.hpp"
#include "platform/base/errno_text.hpp"
#include "platform/base/host_port.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/mail/reply.hpp"

namespace platform::mail {

// Owns one reference to the SSL_CTX. OpenSSL gives every SSL made from it a reference of its own.
struct TlsClientContext::Impl {
  struct Free {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
  };
  std::unique_ptr<SSL_CTX, Free> context;
};

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The most that one read takes from the connection. It has no bearing on line length: a line may
// need several reads, and one read may bring several lines.
constexpr size_t kReadChunk = 4096;
// The DATA payload goes out in pieces of about this size, encoded as they are sent.
constexpr size_t kWriteChunk = 32 * 1024;
// Reply codes the dialogue expects. They are compared exactly, except that RCPT TO looks at the
// first two digits of kOk.
constexpr int kServiceReady = 220;
constexpr int kOk = 250;
constexpr int kAuthOk = 235;
constexpr int kChallenge = 334;
constexpr int kStartData = 354;

std::string Base64(std::string_view in) {
  // Each 3 bytes, or a shorter rest, become 4 characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (in.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of 3. "YQ==" decodes
  // to 3 bytes; taking off 2 for the padding leaves the one real byte, "a".
  size_t padding = 0;
  if (!in.empty() && in[in.size() - 1] == '=') ++padding;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Gives 32 lower-case hex digits for the 16-byte digest, the form in which CRAM-MD5 expects it.
std::string HmacMd5Hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  static constexpr char kHexLower[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHexLower[digest[i] >> 4];
    out += kHexLower[digest[i] & 0x0F];
  }
  return out;
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, so a second call in a row
// gives an empty string.
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!out.empty()) out += "; ";
    out += buffer;
  }
  return out;
}

bool IsLoopbackName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Freeing the SSL also frees the BIO that StartTls attached to it.
struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct AddrInfoFree {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

// The process or the whole system is out of descriptors, so trying another address would fail in
// the same way.
bool IsDescriptorShortage(int code) { return code == EMFILE || code == ENFILE; }

// Fail uses this to set closed_by_peer_, on which the restart in Send depends.
bool IsClosedByPeer(int code) { return code == ECONNRESET || code == EPIPE; }

// "60s" or "300ms", for time-out errors.
std::string Duration(std::chrono::milliseconds d) {
  // 60000 ms gives "60s", while 1500 ms stays "1500ms" because it is no whole number of seconds.
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// --- The socket BIO of TLS connections -------------------------------------------------------
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a connection the server
// has closed; this one sends with MSG_NOSIGNAL. The descriptor is the socket's, not owned.

int DescriptorOf(BIO* bio) {
  // The data pointer holds the descriptor number itself, not an address; StartTls stores it with
  // the reverse casts.
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int size) noexcept {
  // A retry flag left from an earlier call would make a real failure look like a full socket
  // buffer, and SslCall would wait instead of reporting it.
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(DescriptorOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

int BioRead(BIO* bio, char* data, int size) noexcept {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(DescriptorOf(bio), data, static_cast<size_t>(size), 0);
  // Zero, the end of the stream, is passed on without a retry flag, so that OpenSSL does not ask
  // for another wait.
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

int BioPuts(BIO* bio, const char* text) noexcept {
  return BioWrite(bio, text, static_cast<int>(std::char_traits<char>::length(text)));
}

// OpenSSL flushes during the handshake and treats a failed flush as an error. Nothing is buffered
// here, so success is the right answer; other commands are reported as unsupported.
long BioControl(BIO*, int command, long, void*) noexcept {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// OpenSSL refuses to read or write through a BIO that is not marked as initialised.
int BioCreate(BIO* bio) noexcept {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once, kept for the life of the process.
const BIO_METHOD* SocketBioMethod() {
  // A failed creation is kept as well: the null stays, and StartTls reports an error each time it
  // meets it.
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
Wait WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms. Rounded down it would be 0, and the wait would
    // end before the deadline had passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::kTimedOut;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (n > 0) return Wait::kReady;  // errors and hang-ups show in the call that follows
    if (n == 0) continue;            // the loop's clock check ends it
    // An interrupted poll goes round again with the time left worked out afresh, so signals do not
    // lengthen the wait.
    if (errno != EINTR) return Wait::kFailed;
  }
}

// One SMTP connection: plain TCP, later TLS on the same socket. The socket is non-blocking and
// every operation waits on it with poll(2) under a deadline, so a connection holds nothing but
// its own descriptor. A missed deadline closes the socket, so later operations fail at once.
class Connection {
 public:
  Connection(const SmtpOptions& options, SSL_CTX* tls)
      : options_(options),
        tls_context_(tls),
        where_(base::JoinHostPort(options.host, std::to_string(options.port))) {}

  // Tries the resolved addresses in order until one connects. All of them share one
  // connect_timeout, which starts after the name lookup. An address that fails gives way to the
  // next, but one that uses up the time ends the whole attempt.
  base::MaybeError Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // Cleared so that an errno seen after the lookup comes from the lookup and not from some
    // earlier call.
    errno = 0;
    const int status =
        ::getaddrinfo(options_.host.c_str(), std::to_string(options_.port).c_str(), &hints, &found);
    const int resolve_errno = errno;
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    if (status != 0) {
      // A lookup that could not open the hosts file or a DNS socket reports the name as not
      // found; the errno it leaves says why.
      if (IsDescriptorShortage(resolve_errno) || (status == EAI_SYSTEM && resolve_errno != 0)) {
        return Fail("resolve " + where_, resolve_errno);
      }
      std::string why = ::gai_strerror(status);
      if (!why.empty()) why[0] = base::AsciiLower(why[0]);
      return base::Error{"smtp: resolve " + where_ + ": " + why};
    }
    const Deadline deadline = Clock::now() + options_.connect_timeout;
    // Stays as it is only if the list holds no address; otherwise the failure of the last address
    // tried replaces it.
    int last_errno = ECONNREFUSED;
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
      base::UniqueFd fd(
          ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
      if (!fd.valid()) {
        last_errno = errno;
        if (IsDescriptorShortage(last_errno)) break;
        continue;
      }
      if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
          last_errno = errno;
          continue;
        }
        const Wait wait = WaitFor(fd.get(), POLLOUT, deadline);
        if (wait == Wait::kTimedOut) return TimedOut("connect " + where_, options_.connect_timeout);
        // A writable socket only says that the connection attempt is over. SO_ERROR tells how it
        // ended, with 0 for success.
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
      // Reached after an immediate or a completed connect. Until here the socket belongs to the
      // loop's local, so a failed address leaves fd_ untouched.
      fd_ = std::move(fd);
      return base::kOk;
    }
    return Fail("connect " + where_, last_errno);
  }

  // One whole reply, however it is split into packets, within one io_timeout.
  base::Result<Reply> ReadReply() {
    const Deadline deadline = Clock::now() + options_.io_timeout;
    for (;;) {
      auto line = ReadLine(deadline);
      if (!line) return line.error();
      auto reply = parser_.Push(*line);
      if (!reply) return reply.error();
      // An empty optional means that this reply has more lines to come.
      if (*reply) return std::move(**reply);
    }
  }

  base::MaybeError Write(std::string_view bytes) {
    return WriteUntil(bytes, Clock::now() + options_.io_timeout);
  }

  // The whole DATA payload within one io_timeout, encoded piece by piece as it goes out.
  base::MaybeError WriteMessage(DataWriter& writer) {
    const Deadline deadline = Clock::now() + options_.io_timeout;
    std::string piece;
    // Leaves room for a piece that overruns its target: 32768 + 8192 = 40960 bytes. The string is
    // cleared and reused for each piece.
    piece.reserve(kWriteChunk + kWriteChunk / 4);
    for (bool more = true; more;) {
      piece.clear();
      // The last piece comes together with false, so the result may end the loop only after that
      // piece has been written.
      more = writer.Next(piece, kWriteChunk);
      if (auto error = WriteUntil(piece, deadline)) return error;
    }
    return base::kOk;
  }

  // Sends `line` and CRLF, then reads the reply. `shown` names the command in errors, so that
  // secrets in `line` stay out of them.
  base::Result<Reply> Command(std::string_view line, std::string_view shown) {
    // Line and CRLF are joined first, so that they go down in one write rather than as two small
    // ones.
    std::string bytes;
    bytes.reserve(line.size() + 2);
    bytes.append(line).append("\r\n");
    if (auto error = Write(bytes)) return *error;
    auto reply = ReadReply();
    if (!reply) {
      // The error code is carried over, so that callers can still tell a time-out from other
      // failures.
      return base::Error{std::string(shown) + ": " + reply.error().text, reply.error().code};
    }
    return reply;
  }

  // Must follow the server's 220 to STARTTLS directly, as in Open. On failure the connection is
  // not fit for further commands, and Open gives it up.
  base::MaybeError StartTls() {
    ssl_.reset(SSL_new(tls_context_));
    const BIO_METHOD* method = SocketBioMethod();
    BIO* bio = method == nullptr ? nullptr : BIO_new(method);
    if (!ssl_ || bio == nullptr) {
      // The SSL does not own the BIO yet, so it is freed here; BIO_free accepts null.
      BIO_free(bio);
      return base::Error{"smtp: start TLS: " + OpenSslErrors()};
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_.get())));
    SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns the BIO from here on
    SSL_set_connect_state(ssl_.get());
    unsigned char address[sizeof(in6_addr)];
    // A name is sent to the server as SNI and matched against the certificate's names. An address
    // literal may not be sent as SNI, so it is only matched against the certificate's IP
    // addresses.
    const bool literal = ::inet_pton(AF_INET, options_.host.c_str(), address) == 1 ||
                         ::inet_pton(AF_INET6, options_.host.c_str(), address) == 1;
    if (!literal) {
      if (SSL_set_tlsext_host_name(ssl_.get(), options_.host.c_str()) != 1 ||
          SSL_set1_host(ssl_.get(), options_.host.c_str()) != 1) {
        return base::Error{"smtp: set the TLS host name: " + OpenSslErrors()};
      }
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), options_.host.c_str()) !=
               1) {
      return base::Error{"smtp: set the TLS peer address: " + OpenSslErrors()};
    }
    // Whatever arrived before the handshake did not come through TLS: it must not be read as
    // the server's reply to the EHLO that follows.
    pending_.clear();
    const Deadline deadline = Clock::now() + options_.io_timeout;
    auto done = SslCall([this] { return SSL_do_handshake(ssl_.get()); }, deadline,
                        "TLS handshake with " + where_);
    if (!done) {
      // A missed deadline has closed the connection already, and freed the TLS state with it.
      const long verify = ssl_ ? SSL_get_verify_result(ssl_.get()) : X509_V_OK;
      std::string text = done.error().text;
      // A rejected certificate shows up as a general handshake failure; the verification result
      // adds the actual cause, such as an expired certificate.
      if (verify != X509_V_OK) {
        text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      }
      return base::Error{text, done.error().code};
    }
    // Set after the handshake, certificate check included, has succeeded. Authenticate relies on
    // this flag before it sends a password.
    tls_ = true;
    return base::kOk;
  }

  // The SSL goes first because its BIO still refers to the descriptor. Calling this again does no
  // harm, and later reads and writes fail with EBADF.
  void Close() {
    ssl_.reset();
    (void)fd_.Reset();
  }

  bool tls() const { return tls_; }
  bool closed_by_peer() const { return closed_by_peer_; }
  const std::string& Where() const { return where_; }

 private:
  base::Result<std::string> ReadLine(Deadline deadline) {
    for (;;) {
      // Bytes after the line end stay in pending_ for the next call: when "250-a" and "250 b"
      // arrive in one read, the second line is returned without touching the socket.
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        // A line may end in CRLF or in LF alone; at most one CR is taken off.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > options_.max_reply_line) return TooLong();
        return line;
      }
      // The extra byte allows for a CR whose LF has not arrived. With a limit of 10, 11 pending
      // bytes can still be a full line of 10, but 12 cannot.
      if (pending_.size() > options_.max_reply_line + 1) return TooLong();
      char chunk[kReadChunk];
      auto got = ReadSome(chunk, sizeof chunk, deadline);
      if (!got) return got.error();
      pending_.append(chunk, *got);
    }
  }

  // At least one byte; the end of the stream is an error.
  base::Result<size_t> ReadSome(char* buffer, size_t size, Deadline deadline) {
    const std::string what = "read from " + where_;
    if (ssl_) {
      auto n = SslCall([&] { return SSL_read(ssl_.get(), buffer, static_cast<int>(size)); },
                       deadline, what);
      if (!n) return n.error();
      return static_cast<size_t>(*n);
    }
    for (;;) {
      if (!fd_.valid()) return Fail(what, EBADF);
      const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return ClosedByServer(what);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(what, errno);
      // The read is tried first and poll is called only when nothing is there; once the socket is
      // ready, the loop reads again.
      if (auto error = Await(POLLIN, deadline, what, options_.io_timeout)) return *error;
    }
  }

  base::MaybeError WriteUntil(std::string_view bytes, Deadline deadline) {
    const std::string what = "write to " + where_;
    while (!bytes.empty()) {
      if (ssl_) {
        // The context allows partial writes, so fewer bytes than asked may be taken and the loop
        // sends the rest. `bytes` shrinks only after a success, so a repeated SSL_write offers the
        // same data, as OpenSSL requires.
        auto n = SslCall(
            [&] {
              return SSL_write(ssl_.get(), bytes.data(),
                               static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX)));
            },
            deadline, what);
        if (!n) return n.error();
        bytes.remove_prefix(static_cast<size_t>(*n));
        continue;
      }
      if (!fd_.valid()) return Fail(what, EBADF);
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(what, errno);
      if (auto error = Await(POLLOUT, deadline, what, options_.io_timeout)) return error;
    }
    return base::kOk;
  }

  // Runs one OpenSSL call until it succeeds (a positive result), waiting on the socket for
  // what it wants, within `deadline`.
  template <typename Call>
  base::Result<int> SslCall(Call call, Deadline deadline, const std::string& what) {
    for (;;) {
      // After a missed deadline Close has freed the SSL; a later call must stop here before it
      // uses the null pointer.
      if (!ssl_ || !fd_.valid()) return Fail(what, EBADF);
      // SSL_get_error consults the thread's error queue, where an old entry would turn a plain
      // wait into a failure. The zeroed errno lets the SSL_ERROR_SYSCALL branch tell a closed
      // stream from a system error.
      ERR_clear_error();
      errno = 0;
      const int n = call();
      if (n > 0) return n;
      const int kind = SSL_get_error(ssl_.get(), n);
      const int saved_errno = errno;
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        // The direction comes from OpenSSL and not from the call: a read may first have to send
        // protocol data, and a write may have to receive some.
        if (auto error = Await(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, what,
                               options_.io_timeout)) {
          return *error;
        }
        continue;
      }
      // The server ended TLS in the orderly way, with a close_notify alert.
      if (kind == SSL_ERROR_ZERO_RETURN) return ClosedByServer(what);
      if (kind == SSL_ERROR_SYSCALL) {
        if (saved_errno == 0) return ClosedByServer(what);  // the end of the stream
        return Fail(what, saved_errno);
      }
      // A stream that ends without close_notify can also arrive as this library error; it is
      // treated like any other close, so that closed_by_peer_ is set.
      const unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) == ERR_LIB_SSL &&
          ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return ClosedByServer(what);
      }
      const char* reason = ERR_reason_error_string(error);
      std::string text = reason != nullptr ? reason : "TLS error";
      ERR_clear_error();
      return base::Error{"smtp: " + what + ": " + text};
    }
  }

  // Waits for the socket; a missed deadline closes it.
  base::MaybeError Await(short events, Deadline deadline, const std::string& what,
                         std::chrono::milliseconds timeout) {
    // `deadline` alone decides how long to wait; `timeout` is there for the error text. Ready does
    // not mean that the operation succeeded, so callers repeat it.
    switch (WaitFor(fd_.get(), events, deadline)) {
      case Wait::kReady:
        return base::kOk;
      case Wait::kTimedOut:
        return TimedOut(what, timeout);
      case Wait::kFailed:
        return Fail(what, errno);
    }
    return base::kOk;
  }

  // Frees the SSL, so a caller must check ssl_ before using it again.
  base::Error TimedOut(const std::string& what, std::chrono::milliseconds timeout) {
    Close();
    return base::Error{"smtp: " + what + ": timed out after " + Duration(timeout), ETIMEDOUT};
  }

  // Sets the flag that Transfer reads after MAIL FROM; nothing clears it during the connection's
  // life.
  base::Error ClosedByServer(const std::string& what) {
    closed_by_peer_ = true;
    return base::Error{"smtp: " + what + ": connection closed by the server"};
  }

  // The connection cannot go on: the rest of the line may still arrive and would be read as
  // further replies.
  base::Error TooLong() {
    Close();
    return base::Error{"smtp: reply line from " + where_ + " longer than " +
                       std::to_string(options_.max_reply_line) + " bytes"};
  }

  base::Error Fail(const std::string& what, int code) {
    if (IsClosedByPeer(code)) closed_by_peer_ = true;
    return base::Error{"smtp: " + what + ": " + base::ErrnoText(code), code};
  }

  // Held by reference, so the options must outlive the connection. Send passes the sender's own.
  const SmtpOptions& options_;
  SSL_CTX* const tls_context_;
  const std::string where_;
  base::UniqueFd fd_;
  SslPtr ssl_;  // from STARTTLS on; it uses fd_, so it is declared after it and freed first
  bool tls_ = false;
  ReplyParser parser_;
  // Received bytes that ReadLine has not returned yet, possibly several lines or part of one.
  std::string pending_;
  bool closed_by_peer_ = false;
};

base::Error Refused(std::string_view command, const Reply& reply) {
  return base::Error{"smtp: " + std::string(command) + " refused: " + reply.Describe()};
}

// What the server last said about itself.
struct Session {
  // Behind a pointer because Connection has const members and cannot be move-assigned, while
  // Session is returned by value. The Connection keeps its address when the Session moves.
  std::unique_ptr<Connection> connection;
  // Empty when the server took HELO only; replaced as a whole by the EHLO after STARTTLS.
  std::map<std::string, std::string> extensions;
};

enum class AuthMechanism { kCramMd5, kLogin, kPlain };

// CRAM-MD5 comes first because it does not send the password itself. "PLAIN LOGIN" gives PLAIN,
// "LOGIN" alone gives LOGIN, and a list that names none of the three falls back to PLAIN.
AuthMechanism ChooseMechanism(const std::string& offered) {
  if (offered.find("CRAM-MD5") != std::string::npos) return AuthMechanism::kCramMd5;
  if (offered.find("LOGIN") != std::string::npos && offered.find("PLAIN") == std::string::npos) {
    return AuthMechanism::kLogin;
  }
  return AuthMechanism::kPlain;
}

// Ends an authentication exchange that failed after the server answered AUTH, then QUIT.
void AbortAuth(Connection& c) {
  (void)c.Command("*", "AUTH abort");
  (void)c.Command("QUIT", "QUIT");
}

// Runs one AUTH exchange; an empty result means that the server accepted it. PLAIN sends
// everything with the command, while the other two answer the server's 334 challenges in the loop.
base::MaybeError Authenticate(const SmtpOptions& options, Session& session) {
  Connection& c = *session.connection;
  const AuthMechanism mechanism = ChooseMechanism(session.extensions["AUTH"]);
  if (mechanism != AuthMechanism::kCramMd5 && !c.tls() && !IsLoopbackName(options.host)) {
    (void)c.Command("QUIT", "QUIT");
    return base::Error{"smtp: " + c.Where() +
                       " offers no STARTTLS: refusing to send the password in plain text"};
  }
  // A placeholder, since Result needs a value; each case of the switch replaces it.
  base::Result<Reply> reply = base::Error{};
  std::string_view name;
  switch (mechanism) {
    case AuthMechanism::kCramMd5:
      name = "AUTH CRAM-MD5";
      reply = c.Command(name, name);
      break;
    case AuthMechanism::kLogin:
      name = "AUTH LOGIN";
      reply = c.Command(name, name);
      break;
    case AuthMechanism::kPlain:
      name = "AUTH PLAIN";
      // The format is an empty authorisation identity, NUL, user, NUL, password: user "a" with
      // password "b" is 4 bytes and encodes to "AGEAYg==". The NULs are built by count because a
      // "\0" literal would convert to an empty string.
      reply = c.Command("AUTH PLAIN " + Base64(std::string(1, '\0') + options.user +
                                               std::string(1, '\0') + options.password),
                        name);
      break;
  }
  for (int round = 0;; ++round) {
    if (!reply) return reply.error();
    if (reply->code == kAuthOk) return std::nullopt;
    constexpr int kMaxRounds = 4;
    // PLAIN has nothing left to answer, so a challenge counts as a refusal. For the others, rounds
    // 0 to 3 are answered and a fifth challenge ends the exchange; LOGIN needs two answers,
    // CRAM-MD5 one.
    if (reply->code != kChallenge || mechanism == AuthMechanism::kPlain || round == kMaxRounds) {
      AbortAuth(c);
      return Refused(name, *reply);
    }
    const auto challenge =
        Unbase64(reply->lines.empty() ? std::string_view() : std::string_view(reply->lines[0]));
    if (!challenge) {
      AbortAuth(c);
      return base::Error{"smtp: " + std::string(name) + ": challenge is not base64"};
    }
    std::string answer;
    if (mechanism == AuthMechanism::kCramMd5) {
      // The digest is taken over the decoded challenge with the password as key. User, blank and
      // hex digits are then encoded to base64 together.
      answer = options.user + " " + HmacMd5Hex(options.password, *challenge);
    } else if (*challenge == "Username:") {
      answer = options.user;
    } else if (*challenge == "Password:") {
      answer = options.password;
    } else {
      AbortAuth(c);
      return base::Error{"smtp: AUTH LOGIN: unexpected challenge \"" + *challenge + "\""};
    }
    reply = c.Command(Base64(answer), name);
  }
}

// Connection, greeting, EHLO (or HELO), STARTTLS with a second EHLO, and AUTH.
base::Result<Session> Open(const SmtpOptions& options, SSL_CTX* tls) {
  // The session owns the connection from the start, so each early return below drops it, without a
  // QUIT.
  Session session{std::make_unique<Connection>(options, tls), {}};
  Connection& c = *session.connection;
  if (auto error = c.Connect()) return *error;
  auto greeting = c.ReadReply();
  if (!greeting) return greeting.error();
  if (greeting->code != kServiceReady) return Refused("greeting", *greeting);

  // Used before and after STARTTLS. A server that refuses EHLO is asked again with HELO, and the
  // extensions are then cleared so that nothing from an earlier EHLO remains in force.
  auto hello = [&]() -> base::MaybeError {
    auto ehlo = c.Command("EHLO " + options.client_name, "EHLO");
    if (!ehlo) return ehlo.error();
    if (ehlo->code == kOk) {
      session.extensions = ParseExtensions(*ehlo);
      return std::nullopt;
    }
    auto helo = c.Command("HELO " + options.client_name, "HELO");
    if (!helo) return helo.error();
    if (helo->code != kOk) return Refused("HELO", *helo);
    session.extensions.clear();
    return std::nullopt;
  };
  if (auto error = hello()) return *error;
  if (session.extensions.count("STARTTLS") != 0) {
    auto start = c.Command("STARTTLS", "STARTTLS");
    if (!start) return start.error();
    // Once offered, STARTTLS has to work: a refusal ends the delivery and does not fall back to
    // plain text.
    if (start->code != kServiceReady) return Refused("STARTTLS", *start);
    if (auto error = c.StartTls()) return *error;
    // Extensions announced before TLS no longer count. The second EHLO replaces them, so the AUTH
    // check below uses what came through TLS.
    if (auto error = hello()) return *error;
  }
  if (!options.user.empty() && session.extensions.count("AUTH") != 0) {
    if (auto error = Authenticate(options, session)) return *error;
  }
  return session;
}

// MAIL FROM to the final reply after the message. The optional error is the delivery's
// failure; the flag says that the server had closed the connection at MAIL FROM.
struct TransferOutcome {
  base::MaybeError error;
  bool closed_at_mail_from = false;
};

TransferOutcome Transfer(const SmtpOptions& options, Session& session, const Envelope& envelope,
                         const Message& message) {
  Connection& c = *session.connection;
  std::string mail_from = "MAIL FROM:<" + envelope.sender + ">";
  // Added only when announced, since a server may reject a parameter it does not know.
  if (session.extensions.count("8BITMIME") != 0) mail_from += " BODY=8BITMIME";
  auto reply = c.Command(mail_from, "MAIL FROM");
  // The flag is filled in here alone: neither a recipient nor any of the message has been sent, so
  // starting over cannot deliver the mail twice.
  if (!reply) return {reply.error(), c.closed_by_peer()};
  if (reply->code != kOk) return {Refused("MAIL FROM", *reply)};
  for (const std::string& recipient : envelope.recipients) {
    reply = c.Command("RCPT TO:<" + recipient + ">", "RCPT TO");
    if (!reply) return {reply.error()};
    // Compares 25 with the first two digits, so 250, 251 (will forward) and 252 (cannot verify)
    // pass, while 550 gives 55 and fails. One refused recipient ends the delivery before DATA, for
    // the others too.
    if (reply->code / 10 != kOk / 10) {
      return {Refused("RCPT TO:<" + recipient + ">", *reply)};
    }
  }
  reply = c.Command("DATA", "DATA");
  if (!reply) return {reply.error()};
  if (reply->code != kStartData) return {Refused("DATA", *reply)};
  // The clock is read after the server's 354, so the Date header shows the time of this attempt.
  DataWriter payload(message, options.clock->Now(), *options.zone);
  if (auto error = c.WriteMessage(payload)) return {error};
  // Waits with a fresh io_timeout, apart from the one for the payload. If the connection fails
  // here, the server may or may not have taken the mail, so Transfer does not mark the outcome for
  // a restart.
  reply = c.ReadReply();
  if (!reply) return {reply.error()};
  if (reply->code != kOk) return {Refused("message", *reply)};
  return {};
}

}  // namespace

TlsClientContext::TlsClientContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClientContext::TlsClientContext(TlsClientContext&& other) noexcept = default;
TlsClientContext& TlsClientContext::operator=(TlsClientContext&& other) noexcept = default;
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TlsClientContext::~TlsClientContext() = default;

base::Result<TlsClientContext> TlsClientContext::WithSystemRoots() {
  auto impl = std::make_unique<Impl>();
  impl->context.reset(SSL_CTX_new(TLS_client_method()));
  if (!impl->context) return base::Error{"mail: make the TLS context: " + OpenSslErrors()};
  SSL_CTX* context = impl->context.get();
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    return base::Error{"mail: load the system's trust roots: " + OpenSslErrors()};
  }
  // Without this a client handshake goes on even when the certificate fails verification, and the
  // name check set up in StartTls would have no effect.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // WriteUntil depends on both modes: partial writes let it advance as data is taken, and a
  // repeated write may come from a different buffer address.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return TlsClientContext(std::move(impl));
}

// Adds to the roots already loaded. Certificates are added one by one, so those before a broken
// block stay in the store when this fails. The error texts leave out the path.
base::MaybeError TlsClientContext::AddRootsFrom(const std::string& path) {
  std::string pem;
  {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return base::Error{base::ErrnoText(errno), errno};
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error{base::ErrnoText(errno), errno};
      }
      pem.append(buffer, static_cast<size_t>(n));
    }
  }
  // The BIO reads straight from `pem` without a copy, so the string must stay alive and unchanged
  // until the loop is done.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Error{"read it: " + OpenSslErrors()};
  X509_STORE* store = SSL_CTX_get_cert_store(impl_->context.get());
  int added = 0;
  ERR_clear_error();
  for (;;) {
    std::unique_ptr<X509, X509Free> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    // The store takes its own reference, so the local pointer may free its one at the end of each
    // round.
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      return base::Error{"add a certificate: " + OpenSslErrors()};
    }
    ++added;
  }
  // The loop ends at the first text that is no certificate: the end of the file, or a broken
  // block, which must not pass unnoticed.
  const unsigned long error = ERR_peek_last_error();
  // "No start line" is the normal end: no further PEM block was found. An empty file also ends
  // this way and is caught by the count below.
  if (error != 0 &&
      !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)) {
    // The oldest entry is reported because later ones tend to be consequences of it.
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    ERR_clear_error();
    return base::Error{std::string("malformed PEM certificate: ") +
                       (reason != nullptr ? reason : "unreadable")};
  }
  ERR_clear_error();
  if (added == 0) return base::Error{"holds no PEM certificate"};
  return base::kOk;
}

SmtpSender::SmtpSender(SmtpOptions options, TlsClientContext tls)
    : options_(std::move(options)), tls_(std::move(tls)) {}

// An empty result means that the server accepted the message. Connection and session live inside
// the loop, so nothing carries over from one attempt to the next.
base::MaybeError SmtpSender::Send(const Message& message) const {
  const SmtpOptions& options = options_;
  for (int restarts = 0;; ++restarts) {
    auto session = Open(options, tls_.impl_->context.get());
    if (!session) return session.error();
    Connection& c = *session->connection;
    // The addresses are checked after Open, so a connection or login failure is reported ahead of
    // a bad address.
    auto envelope = MakeEnvelope(message);
    if (!envelope) {
      (void)c.Command("QUIT", "QUIT");
      return envelope.error();
    }
    TransferOutcome outcome = Transfer(options, *session, *envelope, message);
    // With max_restarts at 2 there are at most 3 attempts. Going round again destroys the session,
    // and its connection with it, before a new one is opened, without a pause between.
    if (outcome.closed_at_mail_from && restarts < options.max_restarts) continue;
    (void)c.Command("QUIT", "QUIT");
    // The answer to QUIT is ignored: a mail the server has accepted stays delivered even if the
    // goodbye fails.
    return outcome.error;
  }
}

}  // namespace platform::mail
