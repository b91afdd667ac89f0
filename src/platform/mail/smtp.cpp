#include "platform/mail/smtp.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "platform/mail/reply.hpp"

namespace platform::mail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr size_t kReadChunk = 4096;
constexpr int kServiceReady = 220;
constexpr int kOk = 250;
constexpr int kAuthOk = 235;
constexpr int kChallenge = 334;
constexpr int kStartData = 354;

std::string Base64(std::string_view in) {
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
  size_t padding = 0;
  if (!in.empty() && in[in.size() - 1] == '=') ++padding;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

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

template <typename T>
void StoreCount(size_t&, const T&) {}
void StoreCount(size_t& count, size_t n) { count = n; }

// One SMTP connection: plain TCP, later TLS on the same socket. Every operation runs the
// private io_context on the calling thread under a deadline; a missed deadline closes the
// socket, so later operations fail at once.
class Connection {
 public:
  explicit Connection(const SmtpOptions& options)
      : options_(options),
        tls_context_(asio::ssl::context::tls_client),
        stream_(io_, tls_context_) {}

  base::MaybeError Connect() {
    tcp::resolver resolver(io_);
    error_code ec;
    // Synchronous on purpose: asynchronous resolution would start a thread of Asio's own.
    const auto endpoints = resolver.resolve(options_.host, options_.port, ec);
    if (ec) return Fail("resolve " + Where(), ec);
    ec = Run([&](auto handler) { asio::async_connect(stream_.next_layer(), endpoints, handler); },
             options_.connect_timeout);
    if (ec) return Fail("connect " + Where(), ec);
    return std::nullopt;
  }

  // One whole reply, however it is split into packets, within one io_timeout.
  base::Result<Reply> ReadReply() {
    const auto deadline = std::chrono::steady_clock::now() + options_.io_timeout;
    for (;;) {
      auto line = ReadLine(deadline);
      if (!line) return line.error();
      auto reply = parser_.Push(*line);
      if (!reply) return reply.error();
      if (*reply) return std::move(**reply);
    }
  }

  base::MaybeError Write(std::string_view bytes) {
    const error_code ec = Run(
        [&](auto handler) {
          if (tls_) {
            asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), handler);
          } else {
            asio::async_write(stream_.next_layer(), asio::buffer(bytes.data(), bytes.size()),
                              handler);
          }
        },
        options_.io_timeout);
    if (ec) return Fail("write to " + Where(), ec);
    return std::nullopt;
  }

  // Sends `line` and CRLF, then reads the reply. `shown` names the command in errors, so that
  // secrets in `line` stay out of them.
  base::Result<Reply> Command(std::string_view line, std::string_view shown) {
    if (auto error = Write(std::string(line) + "\r\n")) return *error;
    auto reply = ReadReply();
    if (!reply) {
      return base::Error{std::string(shown) + ": " + reply.error().text, reply.error().code};
    }
    return reply;
  }

  base::MaybeError StartTls() {
    error_code ec;
    tls_context_.set_default_verify_paths(ec);
    if (ec) return Fail("load the system's trust roots", ec);
    if (!options_.ca_file.empty()) {
      tls_context_.load_verify_file(options_.ca_file, ec);
      if (ec) return Fail("load trust roots from " + options_.ca_file, ec);
    }
    stream_.set_verify_mode(asio::ssl::verify_peer);
    SSL* ssl = stream_.native_handle();
    error_code address_error;
    asio::ip::make_address(options_.host, address_error);
    if (address_error) {
      if (SSL_set_tlsext_host_name(ssl, options_.host.c_str()) != 1 ||
          SSL_set1_host(ssl, options_.host.c_str()) != 1) {
        return base::Error{"smtp: set the TLS host name: " + OpenSslErrors()};
      }
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), options_.host.c_str()) != 1) {
      return base::Error{"smtp: set the TLS peer address: " + OpenSslErrors()};
    }
    // Whatever arrived before the handshake did not come through TLS: it must not be read as
    // the server's reply to the EHLO that follows.
    pending_.clear();
    ec =
        Run([&](auto handler) { stream_.async_handshake(asio::ssl::stream_base::client, handler); },
            options_.io_timeout);
    if (ec) {
      std::string why = ec.message();
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      return base::Error{"smtp: TLS handshake with " + Where() + ": " + why};
    }
    tls_ = true;
    return std::nullopt;
  }

  void Close() {
    error_code ignored;
    stream_.next_layer().close(ignored);
  }

  bool tls() const { return tls_; }
  bool closed_by_peer() const { return closed_by_peer_; }
  std::string Where() const { return options_.host + ":" + options_.port; }

 private:
  base::Result<std::string> ReadLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > options_.max_reply_line) return TooLong();
        return line;
      }
      if (pending_.size() > options_.max_reply_line + 1) return TooLong();
      char chunk[kReadChunk];
      size_t got = 0;
      const error_code ec = Run(
          [&](auto handler) {
            if (tls_) {
              stream_.async_read_some(asio::buffer(chunk), handler);
            } else {
              stream_.next_layer().async_read_some(asio::buffer(chunk), handler);
            }
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                std::chrono::steady_clock::now()),
          &got);
      if (ec) return Fail("read from " + Where(), ec);
      pending_.append(chunk, got);
    }
  }

  base::Error TooLong() {
    Close();
    return base::Error{"smtp: reply line from " + Where() + " longer than " +
                       std::to_string(options_.max_reply_line) + " bytes"};
  }

  base::Error Fail(const std::string& what, const error_code& ec) {
    if (ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated) {
      closed_by_peer_ = true;
    }
    std::string text = "smtp: " + what + ": ";
    text += ec == asio::error::eof ? "connection closed by the server" : ec.message();
    return base::Error{text, ec.category() == boost::system::system_category() ? ec.value() : 0};
  }

  // Runs one asynchronous operation to completion or until `timeout` passes.
  template <typename Start>
  error_code Run(Start start, std::chrono::milliseconds timeout, size_t* count = nullptr) {
    timeout = std::max(timeout, std::chrono::milliseconds(0));
    bool done = false;
    error_code result;
    size_t transferred = 0;
    start([&](const error_code& ec, auto... rest) {
      done = true;
      result = ec;
      (StoreCount(transferred, rest), ...);
    });
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
      Close();
      io_.restart();
      io_.run();
      return asio::error::timed_out;
    }
    if (count != nullptr) *count = transferred;
    return result;
  }

  const SmtpOptions& options_;
  asio::io_context io_;
  asio::ssl::context tls_context_;
  asio::ssl::stream<tcp::socket> stream_;
  ReplyParser parser_;
  std::string pending_;
  bool tls_ = false;
  bool closed_by_peer_ = false;
};

base::Error Refused(std::string_view command, const Reply& reply) {
  return base::Error{"smtp: " + std::string(command) + " refused: " + reply.Describe()};
}

// What the server last said about itself.
struct Session {
  std::unique_ptr<Connection> connection;
  std::map<std::string, std::string> extensions;
};

enum class AuthMechanism { kCramMd5, kLogin, kPlain };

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

base::MaybeError Authenticate(const SmtpOptions& options, Session& session) {
  Connection& c = *session.connection;
  const AuthMechanism mechanism = ChooseMechanism(session.extensions["AUTH"]);
  if (mechanism != AuthMechanism::kCramMd5 && !c.tls() && !IsLoopbackName(options.host)) {
    (void)c.Command("QUIT", "QUIT");
    return base::Error{"smtp: " + c.Where() +
                       " offers no STARTTLS: refusing to send the password in plain text"};
  }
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
      reply = c.Command("AUTH PLAIN " + Base64(std::string(1, '\0') + options.user +
                                               std::string(1, '\0') + options.password),
                        name);
      break;
  }
  for (int round = 0;; ++round) {
    if (!reply) return reply.error();
    if (reply->code == kAuthOk) return std::nullopt;
    constexpr int kMaxRounds = 4;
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
base::Result<Session> Open(const SmtpOptions& options) {
  Session session{std::make_unique<Connection>(options), {}};
  Connection& c = *session.connection;
  if (auto error = c.Connect()) return *error;
  auto greeting = c.ReadReply();
  if (!greeting) return greeting.error();
  if (greeting->code != kServiceReady) return Refused("greeting", *greeting);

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
    if (start->code != kServiceReady) return Refused("STARTTLS", *start);
    if (auto error = c.StartTls()) return *error;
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
  if (session.extensions.count("8BITMIME") != 0) mail_from += " BODY=8BITMIME";
  auto reply = c.Command(mail_from, "MAIL FROM");
  if (!reply) return {reply.error(), c.closed_by_peer()};
  if (reply->code != kOk) return {Refused("MAIL FROM", *reply)};
  for (const std::string& recipient : envelope.recipients) {
    reply = c.Command("RCPT TO:<" + recipient + ">", "RCPT TO");
    if (!reply) return {reply.error()};
    if (reply->code / 10 != kOk / 10) {
      return {Refused("RCPT TO:<" + recipient + ">", *reply)};
    }
  }
  reply = c.Command("DATA", "DATA");
  if (!reply) return {reply.error()};
  if (reply->code != kStartData) return {Refused("DATA", *reply)};
  std::string payload;
  DataWriter writer(message, options.clock->Now(), *options.zone);
  while (writer.Next(payload, std::string::npos)) {
  }
  if (auto error = c.Write(payload)) return {error};
  reply = c.ReadReply();
  if (!reply) return {reply.error()};
  if (reply->code != kOk) return {Refused("message", *reply)};
  return {};
}

}  // namespace

base::MaybeError SendMail(const SmtpOptions& options, const Message& message) {
  for (int restarts = 0;; ++restarts) {
    auto session = Open(options);
    if (!session) return session.error();
    Connection& c = *session->connection;
    auto envelope = MakeEnvelope(message);
    if (!envelope) {
      (void)c.Command("QUIT", "QUIT");
      return envelope.error();
    }
    TransferOutcome outcome = Transfer(options, *session, *envelope, message);
    if (outcome.closed_at_mail_from && restarts < options.max_restarts) continue;
    (void)c.Command("QUIT", "QUIT");
    return outcome.error;
  }
}

}  // namespace platform::mail
