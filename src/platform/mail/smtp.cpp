/*
 * Delivers one message over a fresh SMTP connection: Send opens a session, runs the mail
 * transaction and says QUIT. Open brings the connection up in protocol order, through TLS and
 * login, and leaves in Session the connection and the extensions that later steps consult.
 * Connection turns the byte stream into replies: ReadLine cuts lines out of pending_, and
 * ReplyParser joins them until a reply is whole. Each step must read its reply before the next
 * command goes out. A server that hangs up at MAIL FROM gets a new connection, up to max_restarts
 * times.
 */
#include "platform/mail/smtp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/base64.hpp"
#include "platform/base/host_port.hpp"
#include "platform/mail/reply.hpp"
#include "platform/net/stream.hpp"

namespace platform::mail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 4096;
constexpr std::string_view kSilentServerHint =
    "(the server sent no greeting: it may expect TLS from the first byte, as on port 465)";
// The DATA payload goes out in pieces of about this size, encoded as they are sent.
constexpr size_t kWriteChunk = 32 * 1024;
constexpr int kServiceReady = 220;
constexpr int kOk = 250;
constexpr int kAuthOk = 235;
constexpr int kChallenge = 334;
constexpr int kStartData = 354;

// Gives nullopt when the length is not a multiple of four or EVP_DecodeBlock rejects the text.
// That call writes three bytes for each four characters and counts padding as zero bytes, so the
// trailing '=' signs are subtracted: "QQ==" gives n = 3, padding = 2 and the one byte "A".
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

// CRAM-MD5 wants the digest in lower-case hex. Its 16 bytes make 32 characters, high half first:
// 0xA7 becomes "a7".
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

bool IsLoopbackName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// One SMTP connection: a net::Stream with the reply reader on top. Each reply and each write
// has its own io_timeout, and none runs past the delivery's overall deadline, when it has one.
class Connection {
 public:
  Connection(const SmtpOptions& options, std::optional<net::Deadline> overall)
      : options_(options),
        overall_(overall),
        where_(base::JoinHostPort(options.host, std::to_string(options.port))) {}

  base::MaybeError Connect() {
    net::StreamOptions stream_options{.host = options_.host,
                                      .port = options_.port,
                                      .label = "smtp",
                                      .connect_timeout = options_.connect_timeout};
    if (overall_) {
      // Rounded up, so that a fraction of a millisecond still counts as time left. With
      // connect_timeout at 10 s and 3 s left, the connect gets 3 s.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(overall_->at - Clock::now());
      if (left <= stream_options.connect_timeout) {
        if (left.count() <= 0) return OverallPassed("connect " + where_);
        stream_options.connect_timeout = left;
      }
    }
    auto stream = net::Stream::Connect(stream_options);
    if (!stream) {
      // The stream would name the shortened time it was given, such as 3 s, so the text is
      // replaced by one that names the whole delivery's budget.
      if (overall_ && stream.error().code == ETIMEDOUT &&
          stream_options.connect_timeout != options_.connect_timeout) {
        return OverallPassed("connect " + where_);
      }
      return stream.error();
    }
    stream_.emplace(std::move(*stream));
    return base::kOk;
  }

  // One whole reply, however it is split into packets, within one io_timeout.
  base::Result<Reply> ReadReply() { return ReadReplyWithin(options_.io_timeout); }

  // The server's greeting. In STARTTLS mode a server that stays silent for greeting_timeout
  // is likely one that expects TLS from the first byte: the time-out says so.
  base::Result<Reply> ReadGreeting() {
    if (stream_->tls()) return ReadReply();
    // Worked out before the read, while both limits are still measured from the same moment. A tie
    // counts as the greeting's own limit, as it does in Deadline::Earlier(own, overall).
    const bool own_budget_governs =
        !overall_ || net::Deadline::After(options_.greeting_timeout).at <= overall_->at;
    auto greeting = ReadReplyWithin(options_.greeting_timeout);
    // The hint is held back once a single byte has come or when the overall deadline cut the wait
    // short: neither points to a server waiting for TLS.
    if (!greeting && greeting.error().code == ETIMEDOUT && !received_any_ && own_budget_governs) {
      return base::Error{greeting.error().text + " " + std::string(kSilentServerHint), ETIMEDOUT};
    }
    return greeting;
  }

  // One whole reply within `budget` (and the overall deadline).
  base::Result<Reply> ReadReplyWithin(std::chrono::milliseconds budget) {
    const net::Deadline own = net::Deadline::After(budget);
    const net::Deadline deadline = overall_ ? net::Deadline::Earlier(own, *overall_) : own;
    for (;;) {
      auto line = ReadLine(deadline);
      if (!line) return line.error();
      // An empty optional means that the reply goes on in another line. Bytes after the last line
      // used stay in pending_ for the next reply.
      auto reply = parser_.Push(*line);
      if (!reply) return reply.error();
      if (*reply) return std::move(**reply);
    }
  }

  base::MaybeError Write(std::string_view bytes) { return stream_->Write(bytes, IoDeadline()); }

  // The whole DATA payload within one io_timeout, encoded piece by piece as it goes out.
  base::MaybeError WriteMessage(DataWriter& writer) {
    const net::Deadline deadline = IoDeadline();
    std::string piece;
    piece.reserve(kWriteChunk + kWriteChunk / 4);
    for (bool more = true; more;) {
      piece.clear();
      // The piece is written even when Next returns false, and only then does the loop end, so
      // what the last call produced goes out too.
      more = writer.Next(piece, kWriteChunk);
      if (auto error = stream_->Write(piece, deadline); !error.ok()) return error;
    }
    return base::kOk;
  }

  // Sends `line` and CRLF, then reads the reply. `shown` names the command in errors, so that
  // secrets in `line` stay out of them.
  base::Result<Reply> Command(std::string_view line, std::string_view shown) {
    std::string bytes;
    bytes.reserve(line.size() + 2);
    bytes.append(line).append("\r\n");
    if (auto error = Write(bytes); !error.ok()) return *error;
    auto reply = ReadReply();
    if (!reply) {
      return base::Error{std::string(shown) + ": " + reply.error().text, reply.error().code};
    }
    return reply;
  }

  base::MaybeError StartTls(const net::TlsClientContext& tls) {
    // Whatever arrived before the handshake did not come through TLS: it must not be read as
    // the server's reply to the EHLO that follows.
    pending_.clear();
    return stream_->StartTls(tls, IoDeadline());
  }

  void Close() { stream_->Close(); }

  bool tls() const { return stream_->tls(); }
  bool closed_by_peer() const { return stream_->closed_by_peer(); }
  const std::string& Where() const { return where_; }

 private:
  // io_timeout from now, or the overall deadline when that comes first.
  net::Deadline IoDeadline() const {
    const net::Deadline own = net::Deadline::After(options_.io_timeout);
    return overall_ ? net::Deadline::Earlier(own, *overall_) : own;
  }

  base::Error OverallPassed(const std::string& what) {
    return base::Error{"smtp: " + what + ": timed out after " + net::BudgetText(overall_->budget),
                       ETIMEDOUT};
  }

  // Reads more only when pending_ holds no full line, so several lines in one packet come out one
  // per call. A bare LF ends a line as well as CRLF.
  base::Result<std::string> ReadLine(const net::Deadline& deadline) {
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > options_.max_reply_line) return TooLong();
        return line;
      }
      // The extra byte is a CR whose LF has not come yet: with a limit of 4096, 4097 pending bytes
      // may still be a legal line, while 4098 cannot be. This also bounds the buffer.
      if (pending_.size() > options_.max_reply_line + 1) return TooLong();
      char chunk[kReadChunk];
      auto got = stream_->ReadSome(chunk, deadline);
      if (!got) return got.error();
      received_any_ = true;
      pending_.append(chunk, *got);
    }
  }

  // Closes the connection, since the rest of the long line would otherwise be taken for the start
  // of the next reply.
  base::Error TooLong() {
    Close();
    return base::Error{"smtp: reply line from " + where_ + " longer than " +
                       std::to_string(options_.max_reply_line) + " bytes"};
  }

  const SmtpOptions& options_;
  const std::optional<net::Deadline> overall_;
  const std::string where_;
  std::optional<net::Stream> stream_;
  ReplyParser parser_;
  std::string pending_;
  bool received_any_ = false;
};

base::Error Refused(std::string_view command, const Reply& reply) {
  return base::Error{"smtp: " + std::string(command) + " refused: " + reply.Describe()};
}

// What the server last said about itself.
struct Session {
  // On the heap, so that the connection keeps its address when the Session is moved.
  std::unique_ptr<Connection> connection;
  std::map<std::string, std::string> extensions;
};

enum class AuthMechanism { kCramMd5, kLogin, kPlain };

// LOGIN is taken only when PLAIN is not on offer: "LOGIN PLAIN" gives kPlain and "LOGIN" gives
// kLogin. A list with none of the three gives kPlain too, which leaves the refusal to the server.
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
  // CRAM-MD5 may run without TLS because it sends a digest keyed with the password; the other two
  // send the password itself, merely base64-encoded.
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
      // The NULs are built with a count because the literal "\0" would convert to an empty string.
      // User "ann" with password "pw" makes 7 bytes, which are 12 characters in base64.
      reply = c.Command("AUTH PLAIN " + base::Base64Encode(std::string(1, '\0') + options.user +
                                                           std::string(1, '\0') + options.password),
                        name);
      break;
  }
  for (int round = 0;; ++round) {
    if (!reply) return reply.error();
    if (reply->code == kAuthOk) return std::nullopt;
    constexpr int kMaxRounds = 4;
    // Rounds 0 to 3 may each answer a challenge and a fifth challenge ends the exchange, so a
    // server cannot keep it going for ever. PLAIN has sent everything in its first command, so a
    // challenge there is a failure.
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
    reply = c.Command(base::Base64Encode(answer), name);
  }
}

// Connection, greeting, EHLO (or HELO), STARTTLS with a second EHLO, and AUTH.
base::Result<Session> Open(const SmtpOptions& options, const net::TlsClientContext& tls,
                           std::optional<net::Deadline> overall) {
  Session session{std::make_unique<Connection>(options, overall), {}};
  Connection& c = *session.connection;
  if (auto error = c.Connect(); !error.ok()) return *error;
  // With implicit TLS the handshake comes first, as the server sends even its greeting under TLS.
  if (options.tls == SmtpTls::kImplicit) {
    if (auto error = c.StartTls(tls); !error.ok()) return *error;
  }
  auto greeting = c.ReadGreeting();
  if (!greeting) return greeting.error();
  if (greeting->code != kServiceReady) return Refused("greeting", *greeting);

  // Run again after STARTTLS, because what the server announced in plain text no longer counts. An
  // EHLO answer other than 250 leads to HELO, which brings no extension list.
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
    // With the map empty, the steps below skip STARTTLS and AUTH, and Transfer leaves out BODY.
    session.extensions.clear();
    return std::nullopt;
  };
  if (auto error = hello(); !error.ok()) return *error;
  if (!c.tls() && session.extensions.count("STARTTLS") != 0) {
    auto start = c.Command("STARTTLS", "STARTTLS");
    if (!start) return start.error();
    if (start->code != kServiceReady) return Refused("STARTTLS", *start);
    if (auto error = c.StartTls(tls); !error.ok()) return *error;
    if (auto error = hello(); !error.ok()) return *error;
  }
  if (!options.user.empty() && session.extensions.count("AUTH") != 0) {
    if (auto error = Authenticate(options, session); !error.ok()) return *error;
  }
  return session;
}

// MAIL FROM to the final reply after the message. The optional error is the delivery's
// failure; the flag says that the server had closed the connection at MAIL FROM.
struct TransferOutcome {
  base::MaybeError error;
  bool closed_at_mail_from = false;
};

// Stops at the first refusal. Recipients are all named before DATA, so one refused address means
// that nobody gets the message.
TransferOutcome Transfer(const SmtpOptions& options, Session& session, const Envelope& envelope,
                         const Message& message) {
  Connection& c = *session.connection;
  std::string mail_from = "MAIL FROM:<" + envelope.sender + ">";
  if (session.extensions.count("8BITMIME") != 0) mail_from += " BODY=8BITMIME";
  auto reply = c.Command(mail_from, "MAIL FROM");
  // The close is reported only here, where the message has not been handed over and a second try
  // cannot deliver it twice. Later failures leave the flag false.
  if (!reply) return {reply.error(), c.closed_by_peer()};
  if (reply->code != kOk) return {Refused("MAIL FROM", *reply)};
  for (const std::string& recipient : envelope.recipients) {
    reply = c.Command("RCPT TO:<" + recipient + ">", "RCPT TO");
    if (!reply) return {reply.error()};
    // Any 25x code passes: 251 / 10 is 25, as is 250 / 10, while 550 / 10 is 55 and counts as
    // refused.
    if (reply->code / 10 != kOk / 10) {
      return {Refused("RCPT TO:<" + recipient + ">", *reply)};
    }
  }
  reply = c.Command("DATA", "DATA");
  if (!reply) return {reply.error()};
  if (reply->code != kStartData) return {Refused("DATA", *reply)};
  DataWriter payload(message, options.clock->Now(), *options.zone);
  if (auto error = c.WriteMessage(payload); !error.ok()) return {error};
  // The server's verdict gets an io_timeout of its own, counted from the end of the payload.
  reply = c.ReadReply();
  if (!reply) return {reply.error()};
  if (reply->code != kOk) return {Refused("message", *reply)};
  return {};
}

}  // namespace

SmtpSender::SmtpSender(SmtpOptions options, net::TlsClientContext tls)
    : options_(std::move(options)), tls_(std::move(tls)) {}

base::MaybeError SmtpSender::Send(const Message& message,
                                  std::optional<net::Deadline> deadline) const {
  const SmtpOptions& options = options_;
  // With max_restarts at 1 the loop opens at most two connections. They share `deadline`, so a
  // restart gets only the time left over.
  for (int restarts = 0;; ++restarts) {
    auto session = Open(options, tls_, deadline);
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
    // The outcome was settled before QUIT, whose own result is ignored: a failed goodbye does not
    // undo a delivery.
    return outcome.error;
  }
}

}  // namespace platform::mail
