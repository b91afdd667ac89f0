#pragma once
// The pieces of the protocol core of one connection, free of any I/O: a request parser that
// keeps the request line and header fields and drops body bytes (plain or chunked) as they
// arrive, the refusals of input that is not served, and the rendering of answers. The
// connection core (connection.hpp) puts them in sequence. Internal to the http layer, its tests
// and its fuzz target.
//
// Thread safety: a RequestParser belongs to one connection; the free functions are pure.

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace platform::http {

// The largest header field name or value accepted; a larger one gets 431 as an oversized header.
// It is the largest that Beast's own field storage (16-bit lengths) ever accepted here.
inline constexpr size_t kMaxFieldBytes = 65533;

enum class Persist { kKeepAlive, kClose };

// Parses one request. Construct a fresh one for every request of a connection.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // Valid once is_header_done(): method, target and header fields; path and address unset.
  Request& request() { return request_; }
  unsigned version() const { return version_; }
  size_t host_fields() const { return host_fields_; }
  // Whether a Transfer-Encoding field names a coding other than chunked, the only one this
  // server can take a body apart by.
  bool unknown_coding() const { return unknown_coding_; }
  // Body bytes received and dropped so far.
  uint64_t body_bytes() const { return body_bytes_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                            boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  Request request_;
  unsigned version_ = 11;
  size_t host_fields_ = 0;
  bool unknown_coding_ = false;
  uint64_t body_bytes_ = 0;
};

enum class ParseStep { kDone, kNeedMore, kFailed };

// Feeds the bytes in `buffer` to `parser`, consuming what it takes (body bytes are dropped).
// kDone: the request is complete; kNeedMore: read more; kFailed: `ec` says why.
ParseStep Feed(RequestParser& parser, boost::beast::flat_buffer& buffer,
               boost::beast::error_code& ec);

// The whole answer (status line, header, text body) to input that is not served, after which
// the connection closes.
struct Refusal {
  int status = 0;
  std::string bytes;
};

// A refusal with `status`, whose status line and body both read `status_and_text`, e.g.
// ErrorAnswer(400, "400 Bad Request"); or with a body of its own.
Refusal ErrorAnswer(int status, std::string_view status_and_text);
Refusal ErrorAnswer(int status, std::string_view status_line, std::string_view body);

// The answer to a failed parse: 431 for an oversized header, 400 for malformed input; nullopt
// when the input just ended or broke off (nothing to answer).
std::optional<Refusal> AnswerToParseError(const boost::beast::error_code& ec);

// The answer that refuses a parsed header (Host missing or repeated: 400; a transfer coding
// other than chunked: 501); nullopt when it is served.
std::optional<Refusal> CheckHeader(RequestParser& parser);

// Whether the client waits for "100 Continue" before it sends the body.
bool WantsContinue(RequestParser& parser);
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// The path of a request target (origin form "/p?q" or absolute form "http://host/p?q"),
// percent-decoded; nullopt on a broken escape.
std::optional<std::string> TargetPath(std::string_view target);

// Whether a handler's status can be sent.
inline bool ValidStatus(int status) { return status >= 100 && status <= 999; }

// The bytes of `response` to a request with `version` and `method`; HEAD requests get the
// header only. Statuses that carry no body (1xx, 204, 304) lose any body set. Header names that
// are no HTTP token are dropped and line breaks in values become blanks.
// REQUIRES: ValidStatus(response.status).
std::string Render(const Response& response, unsigned version, std::string_view method,
                   Persist persist);

// The server's own answer to a path without a route: 404 "404 page not found".
Response NotFound();

// The log line of a fault serving a client: "http: panic serving <address>: <fault>".
std::string FaultLine(std::string_view remote_address, std::string_view fault);

}  // namespace platform::http
