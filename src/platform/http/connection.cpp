#include "platform/http/connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cctype>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fault/fault.hpp"
#include "platform/log/log.hpp"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

// Presents a ByteStream as the synchronous stream Beast reads and writes.
class BeastStream {
 public:
  explicit BeastStream(ByteStream& stream) : stream_(stream) {}

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      std::ptrdiff_t n = stream_.ReadSome(static_cast<char*>(buffer.data()), buffer.size());
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      ec = n == 0 ? beast::error_code(asio::error::eof) : asio::error::connection_reset;
      return 0;
    }
    ec = {};
    return 0;
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <typename Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      std::ptrdiff_t n = stream_.WriteSome(static_cast<const char*>(buffer.data()), buffer.size());
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      ec = asio::error::broken_pipe;
      return 0;
    }
    ec = {};
    return 0;
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  ByteStream& stream_;
};

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

bool WriteAll(ByteStream& stream, std::string_view data) {
  while (!data.empty()) {
    std::ptrdiff_t n = stream.WriteSome(data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The answer to input that is not a request we can serve, after which the connection closes.
void WriteErrorAndClose(ByteStream& stream, std::string_view status_and_text) {
  std::string text = "HTTP/1.1 " + std::string(status_and_text) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                     std::string(status_and_text);
  WriteAll(stream, text);
  stream.CloseWrite();
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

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
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The path of a request target: origin form "/p?q" or absolute form "http://host/p?q".
std::optional<std::string> TargetPath(std::string_view target) {
  size_t scheme = target.find("://");
  if (!target.starts_with('/') && scheme != std::string_view::npos) {
    target.remove_prefix(scheme + 3);
    size_t slash = target.find('/');
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  target = target.substr(0, target.find('#'));
  return Unescape(target);
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return true;
  }
  return false;
}

enum class Persist { kKeepAlive, kClose };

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

// Writes `response` to a request with `version`; HEAD requests get the header only. A status
// outside 100..999 is the handler's fault (as Go's WriteHeader panics on it); statuses that
// carry no body (1xx, 204, 304) lose any body the handler set.
bool WriteResponse(ByteStream& stream, const Response& response, unsigned version,
                   std::string_view method, Persist persist) {
  if (response.status < 100 || response.status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(response.status));
  }
  bhttp::response<bhttp::string_body> message;
  message.version(version);
  message.result(static_cast<unsigned>(response.status));
  message.set(bhttp::field::date, HttpDate());
  for (const auto& [name, value] : response.headers) {
    if (IsToken(name)) message.insert(name, CleanValue(value));
  }
  const bool body_allowed =
      response.status >= 200 && response.status != 204 && response.status != 304;
  if (body_allowed && !response.body.empty() && !HasHeader(response.headers, "Content-Type")) {
    message.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  if (body_allowed) message.body() = response.body;
  message.keep_alive(persist == Persist::kKeepAlive);
  message.prepare_payload();
  BeastStream beast_stream(stream);
  beast::error_code ec;
  bhttp::response_serializer<bhttp::string_body> serializer(message);
  if (method == "HEAD") {
    bhttp::write_header(beast_stream, serializer, ec);
  } else {
    bhttp::write(beast_stream, serializer, ec);
  }
  return !ec;
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(bhttp::error::bad_method).category();
}

void NotFound(Response& response) {
  response.status = 404;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return EqualsIgnoreCase(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void Routes::Handle(std::string path, Handler handler) {
  if (handlers_.contains(path)) log::Fatal("http: multiple registrations for " + path);
  handlers_.emplace(std::move(path), std::move(handler));
}

const Handler* Routes::Find(std::string_view path) const {
  auto it = handlers_.find(path);
  return it == handlers_.end() ? nullptr : &it->second;
}

namespace {

// Serves requests until the connection is to end. A fault of a handler (or of answering it)
// propagates out of here: the connection then ends without an answer to that request.
void ServeRequests(ByteStream& stream, const Routes& routes, std::string_view remote_address) {
  BeastStream beast_stream(stream);
  beast::flat_buffer buffer;  // outlives each request: it may hold the start of the next one
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    beast::error_code ec;
    bhttp::read_header(beast_stream, buffer, parser, ec);
    if (ec == bhttp::error::header_limit) {
      return WriteErrorAndClose(stream, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) {
      return WriteErrorAndClose(stream, "413 Request Entity Too Large");
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return;
    if (ec) {
      if (IsParseError(ec)) WriteErrorAndClose(stream, "400 Bad Request");
      return;
    }
    const auto& head = parser.get();
    if (head.version() >= 11 &&
        EqualsIgnoreCase(View(head[bhttp::field::expect]), "100-continue") && !parser.is_done()) {
      if (!WriteAll(stream, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    if (!parser.is_done()) {
      bhttp::read(beast_stream, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) {
        return WriteErrorAndClose(stream, "413 Request Entity Too Large");
      }
      if (ec == bhttp::error::partial_message) return;  // the client went away mid-body
      if (ec) {
        if (IsParseError(ec)) WriteErrorAndClose(stream, "400 Bad Request");
        return;
      }
    }

    bhttp::request<bhttp::string_body> message = parser.release();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.remote_address = std::string(remote_address);
    size_t hosts = 0;
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (EqualsIgnoreCase(View(field.name_string()), "Host")) ++hosts;
    }
    if (message.version() >= 11 && hosts == 0) {
      return WriteErrorAndClose(stream, "400 Bad Request: missing required Host header");
    }
    if (hosts > 1) return WriteErrorAndClose(stream, "400 Bad Request: too many Host headers");
    request.body = std::move(message.body());
    Persist persist = message.keep_alive() ? Persist::kKeepAlive : Persist::kClose;

    Response response;
    if (request.target == "*") {
      response.status = request.method == "OPTIONS" ? 200 : 400;
      persist = Persist::kClose;
    } else if (std::optional<std::string> path = TargetPath(request.target); !path) {
      return WriteErrorAndClose(stream, "400 Bad Request");
    } else if (const Handler* handler = routes.Find(*path)) {
      request.path = std::move(*path);
      (*handler)(request, response);
    } else {
      NotFound(response);
    }
    if (!WriteResponse(stream, response, message.version(), request.method, persist)) return;
    if (persist == Persist::kClose) return stream.CloseWrite();
  }
}

}  // namespace

void ServeConnection(ByteStream& stream, const Routes& routes, std::string_view remote_address) {
  std::optional<std::string> fault =
      fault::TrapFault([&] { ServeRequests(stream, routes, remote_address); });
  if (fault) log::Std("http: panic serving " + std::string(remote_address) + ": " + *fault);
}

}  // namespace platform::http
