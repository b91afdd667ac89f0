/*
 * Turns the bytes a client sends into a Request, and a Response back into bytes, without touching
 * a socket. Feed pushes buffered input through a RequestParser, whose Beast callbacks copy method,
 * target and fields into its Request and merely count body bytes. The callbacks also note facts
 * about Host and Transfer-Encoding fields, which CheckHeader turns into refusals, so it is
 * meaningful only once the header is complete. A failed parse goes to AnswerToParseError instead.
 * Refusals are finished bytes, while handler answers pass through Render, which cleans their
 * headers.
 */
#include "platform/http/request_reader.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <ctime>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "platform/base/ascii.hpp"
#include "platform/log/log.hpp"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

using base::EqualsIgnoreAsciiCase;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; nullopt on a broken escape.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 fails it before text[i
    // + 2] is read.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, 'A'. The loop's own ++i then steps past the last of the three
    // characters.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's tm rather than a shared static one, so threads rendering answers
  // at once do not disturb each other.
  gmtime_r(&now, &utc);
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreAsciiCase(key, name)) return true;
  }
  return false;
}

// Header names are HTTP tokens; anything else in a handler's header is dropped.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Line breaks and NULs in a handler's header value would split the response: blanks instead.
std::string CleanValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Whether every transfer coding that `value` lists is chunked (parameters aside).
bool OnlyChunked(std::string_view value) {
  bool any = false;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    coding = coding.substr(0, coding.find(';'));
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
      coding.remove_prefix(1);
    }
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
      coding.remove_suffix(1);
    }
    if (coding.empty()) continue;  // an empty list element counts for nothing
    if (!EqualsIgnoreAsciiCase(coding, "chunked")) return false;
    any = true;
  }
  return any;
}

}  // namespace

// The view points into this Request's headers and is valid only while they are unchanged. An
// absent header and one with an empty value look the same.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreAsciiCase(key, name)) return value;
  }
  return {};
}

// The new header goes to the end of the list, whatever place the erased ones had.
void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers,
                [&](const auto& header) { return EqualsIgnoreAsciiCase(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void Routes::Handle(std::string path, Handler handler) {
  // Checked first because emplace would silently keep the earlier handler of a path registered
  // twice.
  if (handlers_.contains(path)) log::Fatal("http: multiple registrations for " + path);
  handlers_.emplace(std::move(path), std::move(handler));
}

// The map's transparent comparison looks the view up without building a string. The pointer refers
// to the map's own entry, so it lives no longer than this Routes.
const Handler* Routes::Find(std::string_view path) const {
  auto it = handlers_.find(path);
  return it == handlers_.end() ? nullptr : &it->second;
}

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // Bodies are dropped as they arrive, so any length will do. (Boost 1.74 compares a length with
  // an empty limit as exceeding it, so the limit is the largest length instead of none.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method_str,
                                    beast::string_view target, int version, beast::error_code&) {
  // The views point into the input buffer, whose bytes Feed consumes after the callback, so they
  // are copied here.
  request_.method = std::string(View(method_str));
  request_.target = std::string(View(target));
  // Beast packs the version as major * 10 + minor: 11 is HTTP/1.1, 10 is HTTP/1.0.
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = bhttp::error::bad_version;  // a request parser never sees a status line
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view name_string,
                                  beast::string_view value, beast::error_code& ec) {
  // Reported as header_limit so that AnswerToParseError gives it the same 431 as a header section
  // that is too large as a whole.
  if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (EqualsIgnoreAsciiCase(View(name_string), "Host")) ++host_fields_;
  // The flag is never reset: with several Transfer-Encoding fields, one foreign coding is enough
  // for CheckHeader to refuse.
  if (EqualsIgnoreAsciiCase(View(name_string), "Transfer-Encoding") && !OnlyChunked(View(value))) {
    unknown_coding_ = true;
  }
  request_.headers.emplace_back(std::string(View(name_string)), std::string(View(value)));
}

void RequestParser::on_header_impl(beast::error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) {}

// Returning the full size tells Beast that everything was taken, so Feed can drop the bytes from
// the buffer.
size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) {
  body_bytes_ += body.size();
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                         beast::error_code&) {
  body_bytes_ += body.size();
  return body.size();
}

void RequestParser::on_finish_impl(beast::error_code&) {}

// Loops because one put may stop at a boundary, such as the end of the header, with input still
// unread. It stops as soon as the request is done, leaving the start of a pipelined next request
// in the buffer.
ParseStep Feed(RequestParser& parser, beast::flat_buffer& buffer, beast::error_code& ec) {
  for (;;) {
    ec = {};
    if (buffer.size() == 0) return parser.is_done() ? ParseStep::kDone : ParseStep::kNeedMore;
    size_t used = parser.put(buffer.data(), ec);
    // Consumed before ec is looked at, since put can take bytes and still report need_more;
    // keeping them would parse them twice.
    buffer.consume(used);
    if (ec == bhttp::error::need_more) return ParseStep::kNeedMore;
    if (ec) return ParseStep::kFailed;
    if (parser.is_done()) return ParseStep::kDone;
    // No progress and no error: another round would see the same bytes and spin forever.
    if (used == 0) return ParseStep::kNeedMore;
  }
}

Refusal ErrorAnswer(int status, std::string_view status_line, std::string_view body) {
  // There is no Content-Length, so the client finds the end of the body by the connection closing.
  return {status, "HTTP/1.1 " + std::string(status_line) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                      std::string(body)};
}

Refusal ErrorAnswer(int status, std::string_view status_and_text) {
  return ErrorAnswer(status, status_and_text, status_and_text);
}

std::optional<Refusal> AnswerToParseError(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    return ErrorAnswer(431, "431 Request Header Fields Too Large");
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::need_more) {
    return std::nullopt;
  }
  // Compares categories, so every other HTTP parse error becomes a 400, while errors from
  // elsewhere, such as a broken transport, get no answer. The cases above share this category and
  // must be tested first.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return ErrorAnswer(400, "400 Bad Request");
  }
  return std::nullopt;
}

std::optional<Refusal> CheckHeader(RequestParser& parser) {
  // HTTP/1.0 requests may omit Host, but a repeated one is refused in any version.
  if (parser.version() >= 11 && parser.host_fields() == 0) {
    return ErrorAnswer(400, "400 Bad Request: missing required Host header");
  }
  if (parser.host_fields() > 1) return ErrorAnswer(400, "400 Bad Request: too many Host headers");
  // A body framed by a coding we cannot undo has no end we could find (RFC 9112, section 6.1).
  if (parser.unknown_coding()) {
    return ErrorAnswer(501, "501 Not Implemented", "Unsupported transfer encoding");
  }
  return std::nullopt;
}

bool WantsContinue(RequestParser& parser) {
  // Once the parser is done no body is outstanding, so the client waits for nothing.
  return parser.version() >= 11 && !parser.is_done() &&
         EqualsIgnoreAsciiCase(parser.request().Header("Expect"), "100-continue");
}

std::optional<std::string> TargetPath(std::string_view target) {
  size_t scheme = target.find("://");
  if (!target.starts_with('/') && scheme != std::string_view::npos) {
    target.remove_prefix(scheme + 3);
    size_t slash = target.find('/');
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The query and fragment are cut before decoding, so an escaped "%3F" stays in the path as a '?'
  // instead of starting a query.
  target = target.substr(0, target.find('?'));
  target = target.substr(0, target.find('#'));
  return Unescape(target);
}

std::string Render(const Response& response, unsigned version, std::string_view method,
                   Persist persist) {
  bhttp::response<bhttp::string_body> message;
  message.version(version);
  message.result(static_cast<unsigned>(response.status));
  message.set(bhttp::field::date, HttpDate());
  for (const auto& [name, value] : response.headers) {
    if (IsToken(name)) message.insert(name, CleanValue(value));
  }
  // Beast's prepare_payload does not accept a body under these statuses, so the handler's body is
  // left out before it is called.
  const bool body_allowed =
      response.status >= 200 && response.status != 204 && response.status != 304;
  if (body_allowed && !response.body.empty() && !HasHeader(response.headers, "Content-Type")) {
    message.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  if (body_allowed) message.body() = response.body;
  // Set after the handler's headers, so that persist decides what Connection says, and after the
  // version, on which Beast's choice of header depends.
  message.keep_alive(persist == Persist::kKeepAlive);
  message.prepare_payload();
  std::ostringstream out;
  // The body was still set above, so the header of a HEAD answer carries the Content-Length that
  // GET would get.
  if (method == "HEAD") {
    out << message.base();
  } else {
    out << message;
  }
  return std::move(out).str();
}

// Built as an ordinary Response, so Render adds the date, length and Connection handling as for a
// handler's answer.
Response NotFound() {
  Response response;
  response.status = 404;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
  return response;
}

std::string FaultLine(std::string_view remote_address, std::string_view fault) {
  return "http: panic serving " + std::string(remote_address) + ": " + std::string(fault);
}

}  // namespace platform::http
