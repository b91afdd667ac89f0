/*
 * Checks and splits a write URL, masks passwords in it for error lines, and sends line-protocol
 * batches over one kept connection. ParseWriteUrl and RedactUrl share SplitUrl, which cuts the
 * text without judging its parts. An HttpWriter keeps its connection, buffers and credentials in
 * Impl. Write builds the whole request, gets a connection from EnsureConnected, sends, feeds the
 * bytes it reads to a parser until the answer is complete, and then classifies it. A failure on
 * the way ends in Failure, which drops the connection, so the next Write starts on a new one.
 */
#include "platform/lineproto/http_writer.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/base/host_port.hpp"
#include "platform/lineproto/impl/gzip.hpp"
#include "platform/lineproto/impl/http_exchange.hpp"
#include "platform/lineproto/impl/http_response.hpp"
#include "platform/net/stream.hpp"

namespace platform::lineproto {
namespace {

using base::Error;

constexpr std::string_view kPrecisionParameter = "precision=ns";
constexpr std::string_view kLabel = "influx";
constexpr size_t kReadBufferSize = 16 * 1024;
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 percent-decoding of the user information; nullopt for a broken escape.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow the '%': "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, which is
    // 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Bytes from 0x80 up pass, and so does ':', which a bracketed IPv6 host needs.
bool HostCharOk(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && std::string_view("/?#@[]\\").find(c) == std::string_view::npos;
}

// Where the parts of a URL lie: scheme, user information, host and port, and the rest.
struct UrlParts {
  std::string_view scheme, userinfo, hostport, rest;
  bool has_userinfo = false;
};

// The returned views point into `url`, which must outlive them; RedactUrl relies on this to
// compute an offset.
std::optional<UrlParts> SplitUrl(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = url.substr(0, sep);
  std::string_view after = url.substr(sep + 3);
  const size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  parts.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  // The last '@' ends the user information, so an unescaped '@' in a password stays part of it:
  // "u:a@b@h" gives "u:a@b" and the host "h".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    parts.has_userinfo = true;
    parts.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  parts.hostport = authority;
  return parts;
}

}  // namespace

base::Result<WriteUrl> ParseWriteUrl(std::string_view url) {
  const std::optional<UrlParts> parts = SplitUrl(url);
  if (!parts) return Error{"missing scheme (want http:// or https://)"};
  WriteUrl out;
  if (base::EqualsIgnoreAsciiCase(parts->scheme, "https")) {
    out.https = true;
  } else if (!base::EqualsIgnoreAsciiCase(parts->scheme, "http")) {
    return Error{"unsupported scheme \"" + std::string(parts->scheme) + "\""};
  }
  if (parts->has_userinfo) {
    // The split comes before the decoding, so an escaped colon ("%3A") can be part of the user
    // name. Without a colon the password is empty, which is accepted; an empty user is not.
    const size_t colon = parts->userinfo.find(':');
    auto user = PercentDecode(parts->userinfo.substr(0, colon));
    auto password = colon == std::string_view::npos
                        ? std::optional<std::string>(std::string())
                        : PercentDecode(parts->userinfo.substr(colon + 1));
    if (!user || !password) return Error{"bad percent-escape in the user information"};
    if (user->empty()) return Error{"user information without a user"};
    out.user = std::move(*user);
    out.password = std::move(*password);
  }
  std::string_view host = parts->hostport;
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host"};
    // The tail must be taken before `host` is narrowed. For "[::1]:8086", `close` is 4, the tail
    // is ":8086" and the host becomes "::1".
    std::string_view tail = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return Error{"unexpected text after ']' in host"};
      port = tail.substr(1);
      has_port = true;
    }
    if (host.find(':') == std::string_view::npos) return Error{"brackets around a non-IPv6 host"};
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      // An unbracketed "::1" is split at its first colon and leaves ":1" as the port, so a second
      // colon shows an IPv6 address.
      if (port.find(':') != std::string_view::npos) {
        return Error{"an IPv6 host must be written in brackets"};
      }
      has_port = true;
    }
  }
  if (host.empty()) return Error{"missing host"};
  for (char c : host) {
    if (!HostCharOk(c)) return Error{"invalid character in host"};
  }
  out.host = std::string(host);
  out.port = out.https ? kHttpsPort : kHttpPort;
  // An empty port, as in "host:", keeps the scheme's default.
  if (has_port && !port.empty()) {
    constexpr size_t kMaxPortDigits = 5;
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return Error{"invalid port \"" + std::string(port) + "\""};
    }
    // With at most five digits the value below cannot pass 99999, so it fits in 32 bits before the
    // range check. Leading zeros count towards the length: "000080" is refused.
    if (port.size() > kMaxPortDigits) return Error{"port out of range"};
    for (char c : port) value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value < 1 || value > 65535) return Error{"port out of range"};
    out.port = static_cast<uint16_t>(value);
  }
  std::string_view rest = parts->rest;
  if (rest.find('#') != std::string_view::npos) return Error{"unexpected fragment"};
  const size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  // The longer ending must be tested first, since "/api/v2/write" also ends in "/write".
  if (EndsWith(path, "/api/v2/write")) {
    out.api = WriteApi::kV2;
  } else if (EndsWith(path, "/write")) {
    out.api = WriteApi::kV1;
  } else {
    return Error{"path must end in /write or /api/v2/write"};
  }
  // The path and query are sent as they stand, and a blank or line break would end the target
  // early in the HTTP request line.
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return Error{"invalid character in path or query"};
  }
  for (std::string_view q = query; !q.empty();) {
    const size_t amp = q.find('&');
    const std::string_view parameter = q.substr(0, amp);
    // The whole name is compared: a bare "precision" without '=' is refused too, while
    // "xprecision=s" passes.
    if (parameter.substr(0, parameter.find('=')) == "precision") {
      return Error{"query must not hold precision= (the service adds precision=ns)"};
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  out.target = std::string(path);
  out.target += '?';
  // "/write" becomes "/write?precision=ns" and "/write?db=t" becomes "/write?db=t&precision=ns"; a
  // query that already ends in '&' gets no second one.
  if (!query.empty()) {
    out.target.append(query);
    if (query.back() != '&') out.target += '&';
  }
  out.target.append(kPrecisionParameter);
  return out;
}

std::string RedactUrl(std::string_view url) {
  std::string out(url);
  if (const std::optional<UrlParts> parts = SplitUrl(url); parts && parts->has_userinfo) {
    const size_t colon = parts->userinfo.find(':');
    if (colon != std::string_view::npos) {
      const size_t start = static_cast<size_t>(parts->userinfo.data() - url.data()) + colon + 1;
      out.replace(start, parts->userinfo.size() - colon - 1, "***");
    }
  }
  // InfluxDB 1.x also takes credentials as the query parameters u= and p=.
  const size_t question = out.find('?');
  if (question == std::string::npos) return out;
  // `at` rests on the '?' or an '&' and steps to the first byte of a parameter, so "p=" matches
  // only as a whole name: "p=x" is masked, "up=x" is not. The search runs on `out`, whose offsets
  // may have moved with the first replacement.
  for (size_t at = question; at != std::string::npos && at < out.size(); at = out.find('&', at)) {
    ++at;
    if (out.compare(at, 2, "p=") == 0) {
      const size_t value = at + 2;
      const size_t end = out.find_first_of("&#", value);
      out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
    }
  }
  return out;
}

struct HttpWriter::Impl {
  explicit Impl(HttpWriterOptions o)
      : options(std::move(o)), authorization(impl::AuthorizationValue(options)) {}

  // The credentials that never appear in an outcome's text.
  std::array<std::string_view, 4> Secrets() const {
    // These are views into the members, good only while those stay unchanged.
    return {options.token, options.password, options.url.password, authorization};
  }

  // Closes the stream whatever the cause, because a request half sent or an answer half read would
  // mix with the next exchange. The status stays 0.
  WriteOutcome Failure(std::string text) {
    if (stream) stream->Close();
    stream.reset();
    WriteOutcome outcome;
    outcome.kind = WriteOutcome::Kind::kRetry;
    outcome.text = std::move(text);
    impl::RedactSecrets(outcome.text, Secrets());
    return outcome;
  }

  std::string Where() const {
    return base::JoinHostPort(options.url.host, std::to_string(options.url.port));
  }

  // Opens the connection when there is none, or the kept one is no longer fit for a request.
  base::MaybeError EnsureConnected() {
    if (stream && (!stream->open() || stream->PeerClosedOrSpoke())) stream.reset();
    if (stream) return base::kOk;
    net::StreamOptions stream_options{.host = options.url.host,
                                      .port = options.url.port,
                                      .label = std::string(kLabel),
                                      .connect_timeout = options.connect_timeout};
    base::Result<net::Stream> connected = net::Stream::Connect(stream_options);
    if (!connected) return connected.error();
    // Counted once the connection stands, so one whose TLS handshake then fails counts too.
    ++opened;
    reused = false;
    if (options.url.https) {
      if (options.tls == nullptr) {
        return Error{std::string(kLabel) + ": https to " + Where() + " without a TLS context"};
      }
      // The handshake gets a connect_timeout of its own, starting after Connect has returned.
      if (auto error =
              connected->StartTls(*options.tls, net::Deadline::After(options.connect_timeout));
          !error.ok()) {
        return *error;
      }
    }
    // Stored only now, so a failed handshake leaves `stream` empty and the next call cannot take
    // the unencrypted connection for a ready one.
    stream.emplace(std::move(*connected));
    return base::kOk;
  }

  // Must stay declared before `authorization`, whose initializer reads it.
  HttpWriterOptions options;
  std::string authorization;
  std::optional<net::Stream> stream;
  bool reused = false;  // the stream has carried a request before
  uint64_t opened = 0;
  impl::GzipEncoder gzip;
  std::string request;
  // Written with '=' because a member initializer cannot use parentheses, and braces would take
  // the size as an element.
  std::vector<char> buffer = std::vector<char>(kReadBufferSize);
};

HttpWriter::HttpWriter(HttpWriterOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is complete, as unique_ptr needs in order to delete it.
HttpWriter::~HttpWriter() = default;
// A moved-from writer has no Impl, and the other methods use it unchecked: such a writer may only
// be destroyed or assigned to.
HttpWriter::HttpWriter(HttpWriter&&) noexcept = default;
HttpWriter& HttpWriter::operator=(HttpWriter&&) noexcept = default;

uint64_t HttpWriter::connections_opened() const { return impl_->opened; }

void HttpWriter::Close() {
  if (impl_->stream) impl_->stream->Close();
  impl_->stream.reset();
}

WriteOutcome HttpWriter::Write(std::string_view lines) {
  Impl& w = *impl_;
  // The head goes first in the same buffer as the body, so that one send carries both; its
  // Content-Length is known only once the body is compressed, so the head is put before it then.
  std::string& request = w.request;
  request.clear();
  size_t body_size = lines.size();
  if (w.options.gzip) {
    if (auto error = w.gzip.Compress(lines, request); !error.ok()) return w.Failure(error->text);
    body_size = request.size();
  }
  const std::string head =
      impl::RequestHead(w.options.url, w.authorization, body_size,
                        w.options.gzip ? impl::BodyEncoding::kGzip : impl::BodyEncoding::kIdentity);
  if (w.options.gzip) {
    request.insert(0, head);
  } else {
    request.reserve(head.size() + lines.size());
    request.append(head).append(lines);
  }

  std::optional<net::Deadline> deadline;
  // Runs at most twice: both ways back to the top need may_reconnect, which is true only for
  // attempt 0 on a reused connection.
  for (int attempt = 0;; ++attempt) {
    if (auto error = w.EnsureConnected(); !error.ok()) return w.Failure(error->text);
    // The budget covers the request and its answer, and starts with the first try.
    if (!deadline) deadline = net::Deadline::After(w.options.io_timeout);
    // Read before it is set: EnsureConnected clears the flag for a new connection, so the first
    // request on it sees false and later ones true.
    const bool reused = w.reused;
    w.reused = true;
    // A reused connection that the store closed before answering anything: once more, fresh.
    const bool may_reconnect = reused && attempt == 0;
    if (auto error = w.stream->Write(request, *deadline); !error.ok()) {
      if (may_reconnect && w.stream->closed_by_peer()) {
        w.stream.reset();
        continue;
      }
      return w.Failure(error->text);
    }
    impl::HttpResponseParser answer;
    while (answer.state() == impl::HttpResponseParser::State::kIncomplete) {
      base::Result<size_t> n = w.stream->ReadSome(w.buffer, *deadline);
      if (n) {
        answer.Feed(std::string_view(w.buffer.data(), *n));
        continue;
      }
      // A time-out or other error without the peer's close is not the idle-close race, so the
      // request is not sent again.
      if (!w.stream->closed_by_peer()) return w.Failure(n.error().text);
      if (!answer.started()) {
        if (may_reconnect) break;
        return w.Failure(n.error().text);
      }
      // The close itself may mark the end of an answer; the parser decides whether what came is
      // whole.
      answer.FinishAtEof();
      if (answer.state() != impl::HttpResponseParser::State::kDone) {
        return w.Failure(std::string(kLabel) + ": read from " + w.Where() +
                         ": connection closed mid-answer");
      }
    }
    // Only the break above leads here with kIncomplete: the closed stream is dropped, and the same
    // request goes out again under the same deadline.
    if (answer.state() == impl::HttpResponseParser::State::kIncomplete) {
      w.stream.reset();
      continue;
    }
    if (answer.state() == impl::HttpResponseParser::State::kMalformed) {
      return w.Failure(std::string(kLabel) + ": answer from " + w.Where() + ": " + answer.error());
    }
    // Bytes left over would be read as the start of the next answer, so the connection is given
    // up, though this answer still counts.
    if (!answer.keep_alive() || answer.extra_bytes() > 0 || !w.stream->open()) Close();
    return impl::ClassifyAnswer(answer, w.Secrets());
  }
}

}  // namespace platform::lineproto
