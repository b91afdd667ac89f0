#pragma once
// Writing line-protocol batches to a store's HTTP write endpoint: InfluxDB 1.x (/write),
// InfluxDB 2.x and 3.x (/api/v2/write), and the stores that speak either (VictoriaMetrics on
// both paths).
//
// The writer adds "precision=ns" to the URL's query on both paths. Checked against the real
// stores: influxd 1.6 takes n, ns, u, us, ms and s on /write (and ignores an unknown value), but
// has no /api/v2/write (404); victoria-metrics takes ns, n, u, us, ms and s on both paths and
// reads an unknown value as ns. InfluxDB 2.x takes ns, us, ms and s.
//
// What the stores answer, and how it is classified (WriteOutcome):
//  - influxd 1.6: 204 when every point is stored. 400 with a JSON body {"error":"partial write:
//    max-values-per-tag limit exceeded (5/3): measurement=... dropped=4"} (also repeated in the
//    X-Influxdb-Error field) for points refused for good, the other points being stored; a field
//    type conflict reads "partial write: field type conflict: ... dropped=1"; an unparsable line
//    reads "partial write: unable to parse '...': invalid field format dropped=0" (such lines
//    are not counted in dropped=). Beware: 1.6 may lose more than dropped= says. Of a request
//    holding a point of a known series followed by seven points over the limit, it answered
//    dropped=7 and did not store the known one either (a later request with it stored it). 401
//    {"error":"authorization failed"}; 404 {"error":"database not found: \"x\""}; 413
//    {"error":"Request Entity Too Large"} past max-body-size (25 MB).
//  - victoria-metrics: 204, also for unparsable lines (skipped and only logged). 400 with a
//    plain-text body "remoteAddr: \"127.0.0.1:39460\"; requestURI: /write?db=t; cannot read influx
//    line protocol data: too long line: more than 262144 bytes" when it cannot read the request;
//    the writer keeps the cause only, since the request URI may hold query credentials.
//  - InfluxDB 2.x: JSON bodies {"code":"invalid","message":"partial write error (2 written):
//    ..."}, {"code":"unauthorized","message":"unauthorized access"}.
//
// Thread safety: the free functions are pure. An HttpWriter belongs to one thread at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/net/tls_context.hpp"

namespace platform::lineproto {

// Which write API a URL's path speaks.
enum class WriteApi { kV1, kV2 };  // path ending /write, or /api/v2/write

struct WriteUrl {
  bool https = false;
  std::string host;    // without brackets
  uint16_t port = 0;   // 80/443 when the URL names none
  std::string target;  // path and query as sent, precision parameter added
  WriteApi api = WriteApi::kV1;
  std::string user, password;  // from "user:password@" in the URL, if any (basic auth),
                               // percent-decoded
};

// Checks scheme (http, https), host, port (1-65535) and path (/write or /api/v2/write, with an
// optional query; a query that already holds precision= is refused). The error's text is the
// cause alone ("unsupported scheme \"ftp\"", "missing host", "port out of range", "path must
// end in /write or /api/v2/write"); the caller names the setting.
base::Result<WriteUrl> ParseWriteUrl(std::string_view url);
// The URL with any password replaced by "***", for error lines: the one of "user:password@",
// and the value of a "p=" query parameter (InfluxDB 1.x's query credentials).
std::string RedactUrl(std::string_view url);

struct HttpWriterOptions {
  WriteUrl url;
  std::string token;           // non-empty: "Authorization: Token <token>"
  std::string user, password;  // non-empty user: basic authentication (wins over URL's)
  const net::TlsClientContext* tls = nullptr;  // REQUIRED for https; outlives the writer
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds io_timeout = std::chrono::seconds(30);  // whole request+answer
  bool gzip = true;                                                 // Content-Encoding: gzip (zlib)
};

// What became of one write request.
struct WriteOutcome {
  enum class Kind {
    kStored,    // 2xx: every point acknowledged
    kRetry,     // connect/reset/time-out, 5xx, 429, 401, 403 (and other 4xx but 400/413):
                // nothing known stored; send the same body again later
    kRefused,   // 400: the store refused points for good (partial write, type conflict,
                // unparsable line); `dropped` says how many where the answer gives it
    kTooLarge,  // 413: split the batch and send the halves
  };
  Kind kind = Kind::kStored;
  int status = 0;    // the HTTP status, 0 when no answer came
  std::string text;  // one line: "HTTP 503: <store's error text, trimmed to ~200 bytes>"
                     // or "influx: connect host:port: connection refused" etc. Never holds
                     // a token or password.
  std::optional<int64_t> dropped;  // 400 with "dropped=N" in the answer (InfluxDB 1.x partial
                                   // write); nullopt: the whole batch counts as refused
};

// The longest store text that WriteOutcome::text carries, in bytes (cut at a UTF-8 boundary).
inline constexpr size_t kMaxStoreTextBytes = 200;

// One keep-alive HTTP/1.1 connection to the write endpoint, opened on first use and again after
// any failure; one request at a time. Belongs to one thread at a time (one per partition).
//
// A kept-alive connection that the store closed while idle is noticed before it is used
// (net::Stream::PeerClosedOrSpoke). If the store closes a reused connection after the request
// went out but before any byte of an answer (the race of an idle time-out), the request is sent
// once more on a fresh connection within the same io_timeout: that is the connection's upkeep,
// not a retry, and is safe because a batch written twice lands on the same points.
//
// Memory: a writer keeps the zlib state (about 260 KiB: a 32 KiB window at memLevel 8), the
// buffer of its largest request so far (the head and the gzip body, or with gzip off a copy of
// the lines) and a 16 KiB read buffer; of an answer's body it keeps at most 4 KiB.
class HttpWriter {
 public:
  explicit HttpWriter(HttpWriterOptions options);
  ~HttpWriter();
  HttpWriter(HttpWriter&&) noexcept;
  HttpWriter& operator=(HttpWriter&&) noexcept;

  // POSTs `lines` (complete line-protocol lines, each ended by '\n') as one request body,
  // gzip-compressed when options.gzip, and classifies the answer. Never retries by itself.
  WriteOutcome Write(std::string_view lines);
  // Closes the connection (the next Write opens a new one).
  void Close();

  // Connections opened so far (for tests and metrics of connection reuse).
  uint64_t connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::lineproto
