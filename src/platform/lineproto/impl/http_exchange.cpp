/*
 * Builds the head of a write request from the writer's options and turns a finished answer into a
 * WriteOutcome, without touching a socket. AuthorizationValue yields what RequestHead takes as its
 * authorization. On the way back ClassifyAnswer leads: StoreErrorText picks a text from the body,
 * a header field or the reason phrase, OneLine bounds it, RedactSecrets masks it, and the status
 * decides the kind. Nothing is kept between calls.
 */
#include "platform/lineproto/impl/http_exchange.hpp"

#include "platform/base/base64.hpp"
#include "platform/base/host_port.hpp"
#include "platform/base/utf8.hpp"
#include "platform/json/reader.hpp"

namespace platform::lineproto::impl {
namespace {

constexpr int kMaxJsonDepth = 8;
constexpr std::string_view kRedacted = "***";

// The "error" or "message" member of a JSON object body; empty when there is none.
std::string JsonErrorMember(std::string_view body) {
  json::Reader reader(body, kMaxJsonDepth);
  if (reader.PeekValue() != json::ValueKind::kObject) return {};
  std::string error, message;
  std::string_view key;
  for (bool more = reader.EnterObject(key); more; more = reader.NextKey(key)) {
    // Other keys leave `into` null. Their values are skipped, and so is a wanted key's value that
    // is not a string: {"error":5,"message":"x"} yields x.
    std::string* into = key == "error" ? &error : key == "message" ? &message : nullptr;
    if (into != nullptr && reader.PeekValue() == json::ValueKind::kString) {
      json::StringToken token;
      if (reader.ReadString(token)) json::Unescape(token.raw, *into);
    } else {
      reader.SkipValue();
    }
  }
  // A body cut at the kept bound is not valid JSON to its end; what was read still counts.
  return !error.empty() ? error : message;
}

// VictoriaMetrics heads its error texts with the client's address and the request URI, which
// may hold query credentials: only the cause after them is kept.
std::string_view WithoutVictoriaPreamble(std::string_view text) {
  if (text.rfind("remoteAddr: ", 0) != 0) return text;
  const size_t uri = text.find("; requestURI: ");
  if (uri == std::string_view::npos) return text;
  // The search starts past the "; " that opens the requestURI marker, which would otherwise match
  // itself. "remoteAddr: a; requestURI: /w; bad line" gives "bad line".
  const size_t cause = text.find("; ", uri + 2);
  // With no cause after the URI the result is empty, so the URI is not shown and StoreErrorText
  // moves on to its next source.
  return cause == std::string_view::npos ? std::string_view() : text.substr(cause + 2);
}

// One line of printable text, at most kMaxStoreTextBytes, cut at a UTF-8 boundary; control
// bytes become spaces and bytes that are not UTF-8 become '?'.
std::string OneLine(std::string_view text) {
  std::string out;
  while (!text.empty() && out.size() < kMaxStoreTextBytes) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
      text.remove_prefix(1);
      continue;
    }
    const size_t n = base::MultiByteRuneLength(text);
    if (n == 0) {
      out += '?';
      text.remove_prefix(1);
      continue;
    }
    // A sequence that would pass the bound is left out whole and ends the text, which may
    // therefore stop up to three bytes short.
    if (out.size() + n > kMaxStoreTextBytes) break;
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  size_t start = 0;
  while (start < out.size() && out[start] == ' ') ++start;
  return out.substr(start);
}

}  // namespace

std::string AuthorizationValue(const HttpWriterOptions& options) {
  if (!options.token.empty()) return "Token " + options.token;
  if (!options.user.empty())
    return "Basic " + base::Base64Encode(options.user + ":" + options.password);
  // Name and password come from the same source: options.user with an empty password does not
  // borrow the one in the URL.
  if (!options.url.user.empty()) {
    return "Basic " + base::Base64Encode(options.url.user + ":" + options.url.password);
  }
  return {};
}

std::string RequestHead(const WriteUrl& url, std::string_view authorization, size_t body_size,
                        BodyEncoding encoding) {
  const uint16_t scheme_port = url.https ? 443 : 80;
  // A host containing a colon is an IPv6 address and needs brackets even when the port is left
  // out: ::1 on https port 443 becomes [::1].
  const std::string host =
      url.port == scheme_port
          ? (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host)
          : base::JoinHostPort(url.host, std::to_string(url.port));
  std::string head;
  head.reserve(256 + url.target.size() + authorization.size());
  head.append("POST ").append(url.target).append(" HTTP/1.1\r\nHost: ").append(host);
  head.append("\r\nUser-Agent: mirabelt\r\nContent-Type: text/plain; charset=utf-8\r\n");
  // For kGzip `body_size` must be the compressed size, because Content-Length counts the bytes as
  // sent.
  head.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n");
  if (encoding == BodyEncoding::kGzip) head.append("Content-Encoding: gzip\r\n");
  if (!authorization.empty()) head.append("Authorization: ").append(authorization).append("\r\n");
  head.append("Connection: keep-alive\r\n\r\n");
  return head;
}

std::string StoreErrorText(const HttpResponseParser& answer) {
  const std::string_view body = answer.body();
  std::string text;
  size_t first = 0;
  while (first < body.size() && (body[first] == ' ' || body[first] == '\r' || body[first] == '\n' ||
                                 body[first] == '\t')) {
    ++first;
  }
  // A body starting with '{' is read only as JSON. If neither member is found, the raw JSON is not
  // shown and the header field is tried instead.
  if (first < body.size() && body[first] == '{') text = JsonErrorMember(body);
  if (text.empty() && first < body.size() && body[first] != '{') {
    text = std::string(WithoutVictoriaPreamble(body.substr(first)));
  }
  // Emptiness is judged after OneLine, so a text of nothing but blanks and control bytes also
  // gives way to the next source.
  if (OneLine(text).empty()) text = answer.influx_error();
  if (OneLine(text).empty()) text = answer.reason();
  return OneLine(text);
}

std::optional<int64_t> DroppedCount(std::string_view text) {
  constexpr std::string_view kKey = "dropped=";
  // Eighteen digits stay below 10^18, so `value` cannot overflow int64_t.
  constexpr size_t kMaxDigits = 18;
  const size_t at = text.rfind(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + kKey.size();
  int64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < kMaxDigits; ++i) {
    value = value * 10 + (text[i] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

void RedactSecrets(std::string& text, std::span<const std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    // An empty secret matches at every position, and since each replacement lengthens the text,
    // the inner loop would never end.
    if (secret.empty()) continue;
    // The search resumes after the inserted mark. A secret of "*" would otherwise be found again
    // inside "***" without end.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
}

WriteOutcome ClassifyAnswer(const HttpResponseParser& answer,
                            std::span<const std::string_view> secrets) {
  WriteOutcome outcome;
  outcome.status = answer.status();
  // A 2xx answer returns before any text is built, so its body is not examined.
  if (answer.status() >= 200 && answer.status() < 300) {
    outcome.kind = WriteOutcome::Kind::kStored;
    return outcome;
  }
  const std::string store_text = StoreErrorText(answer);
  outcome.text = "HTTP " + std::to_string(answer.status()) + ": " + store_text;
  RedactSecrets(outcome.text, secrets);
  switch (answer.status()) {
    case 400:
      outcome.kind = WriteOutcome::Kind::kRefused;
      // The full error may pass the kept bound; InfluxDB 1.x repeats it in a header field.
      if (answer.body_size() == answer.body().size()) outcome.dropped = DroppedCount(answer.body());
      // This also covers a body that was kept whole but names no count.
      if (!outcome.dropped) outcome.dropped = DroppedCount(answer.influx_error());
      break;
    case 413:
      outcome.kind = WriteOutcome::Kind::kTooLarge;
      break;
    // Redirects, 401 and 404 land here along with the 5xx statuses.
    default:
      outcome.kind = WriteOutcome::Kind::kRetry;
      break;
  }
  return outcome;
}

}  // namespace platform::lineproto::impl
