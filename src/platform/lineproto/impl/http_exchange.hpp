#pragma once
// The I/O-free halves of one write exchange: the request head the writer sends, and the
// classification of the answer it reads. Pure functions, tested by tables.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/lineproto/http_writer.hpp"
#include "platform/lineproto/impl/http_response.hpp"

namespace platform::lineproto::impl {

// The Authorization field's value: "Token <token>" when a token is set, else "Basic ..." for
// options.user (or, without one, the URL's user) when there is a user; empty for none.
std::string AuthorizationValue(const HttpWriterOptions& options);

enum class BodyEncoding { kIdentity, kGzip };

// "POST <target> HTTP/1.1" and the fields Host (with the port where it is not the scheme's),
// Content-Type: text/plain; charset=utf-8, Content-Length, Content-Encoding: gzip (for kGzip),
// Authorization (when `authorization` is not empty) and Connection: keep-alive, ended by the
// empty line.
std::string RequestHead(const WriteUrl& url, std::string_view authorization, size_t body_size,
                        BodyEncoding encoding);

// The store's error text of an answer, on one line and at most kMaxStoreTextBytes long: the
// "error" (InfluxDB 1.x) or "message" (InfluxDB 2.x) member of a JSON body, a plain-text body
// without VictoriaMetrics' "remoteAddr: ...; requestURI: ...; " preamble, the X-Influxdb-Error
// field, or the reason phrase, whichever comes first.
std::string StoreErrorText(const HttpResponseParser& answer);

// N of the last "dropped=N" in `text`; nullopt when there is none.
std::optional<int64_t> DroppedCount(std::string_view text);

// The outcome of a complete answer (REQUIRES: answer.state() is kDone), with every non-empty
// secret in its text replaced by "***".
WriteOutcome ClassifyAnswer(const HttpResponseParser& answer,
                            std::span<const std::string_view> secrets);

// Replaces every occurrence of each non-empty secret in `text` with "***".
void RedactSecrets(std::string& text, std::span<const std::string_view> secrets);

}  // namespace platform::lineproto::impl
