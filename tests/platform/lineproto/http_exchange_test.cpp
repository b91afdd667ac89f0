// The I/O-free halves of the HTTP writer: URL checks, the request head, gzip, the answer
// reader and the classification of answers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/lineproto/http_writer.hpp"
#include "platform/lineproto/impl/gzip.hpp"
#include "platform/lineproto/impl/http_exchange.hpp"
#include "platform/lineproto/impl/http_response.hpp"

namespace platform::lineproto {
namespace {

using impl::HttpResponseParser;

TEST(ParseWriteUrl, AcceptsBothApisAndAddsPrecision) {
  struct Case {
    std::string url;
    bool https;
    std::string host;
    uint16_t port;
    std::string target;
    WriteApi api;
    std::string user, password;
  };
  const std::vector<Case> cases = {
      {"http://influx:8086/write?db=traces&rp=autogen", false, "influx", 8086,
       "/write?db=traces&rp=autogen&precision=ns", WriteApi::kV1, "", ""},
      {"https://influx.example/api/v2/write?org=acme&bucket=traces", true, "influx.example", 443,
       "/api/v2/write?org=acme&bucket=traces&precision=ns", WriteApi::kV2, "", ""},
      {"http://127.0.0.1/write", false, "127.0.0.1", 80, "/write?precision=ns", WriteApi::kV1, "",
       ""},
      {"HTTP://[::1]:8428/api/v2/write?bucket=b&", false, "::1", 8428,
       "/api/v2/write?bucket=b&precision=ns", WriteApi::kV2, "", ""},
      {"http://proxy/influx/write?db=x", false, "proxy", 80, "/influx/write?db=x&precision=ns",
       WriteApi::kV1, "", ""},
      {"http://admin:p%40ss:w@h:1/write?db=x", false, "h", 1, "/write?db=x&precision=ns",
       WriteApi::kV1, "admin", "p@ss:w"},
      {"https://user@h:65535/write", true, "h", 65535, "/write?precision=ns", WriteApi::kV1, "user",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ParseWriteUrl(c.url);
    ASSERT_TRUE(url.ok()) << url.error().text;
    EXPECT_EQ(url->https, c.https);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->api, c.api);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
  }
}

TEST(ParseWriteUrl, RefusesWithTheCause) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://h/write", "unsupported scheme \"ftp\""},
      {"influx:8086/write", "missing scheme (want http:// or https://)"},
      {"http:///write", "missing host"},
      {"http://u:pw@/write", "missing host"},
      {"http://h:0/write", "port out of range"},
      {"http://h:65536/write", "port out of range"},
      {"http://h:123456/write", "port out of range"},
      {"http://h:http/write", "invalid port \"http\""},
      {"http://h:8086", "path must end in /write or /api/v2/write"},
      {"http://h:8086/", "path must end in /write or /api/v2/write"},
      {"http://h:8086/query?db=x", "path must end in /write or /api/v2/write"},
      {"http://h:8086/writer", "path must end in /write or /api/v2/write"},
      {"http://h/write?db=x&precision=s",
       "query must not hold precision= (the service adds "
       "precision=ns)"},
      {"http://h/write?precision",
       "query must not hold precision= (the service adds "
       "precision=ns)"},
      {"http://h/write#x", "unexpected fragment"},
      {"http://h/write?db=a b", "invalid character in path or query"},
      {"http://::1/write", "an IPv6 host must be written in brackets"},
      {"http://[::1/write", "missing ']' in host"},
      {"http://[h]/write", "brackets around a non-IPv6 host"},
      {"http://u:%zz@h/write", "bad percent-escape in the user information"},
      {"http://:pw@h/write", "user information without a user"},
  };
  for (const auto& [url, cause] : cases) {
    SCOPED_TRACE(url);
    auto parsed = ParseWriteUrl(url);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text, cause);
  }
}

TEST(RedactUrl, HidesPasswordsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://influx:8086/write?db=t", "http://influx:8086/write?db=t"},
      {"http://admin:secret@influx:8086/write?db=t", "http://admin:***@influx:8086/write?db=t"},
      {"https://admin@h/write", "https://admin@h/write"},
      {"http://h/write?db=t&u=admin&p=secret&rp=x", "http://h/write?db=t&u=admin&p=***&rp=x"},
      {"http://h/write?p=secret", "http://h/write?p=***"},
      {"http://a:b@c@h/write?db=x&p=y", "http://a:***@h/write?db=x&p=***"},
      {"not a url ?p=pw", "not a url ?p=***"},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(RedactUrl(url), redacted) << url;
}

TEST(RequestHead, HoldsTheFieldsOfAWrite) {
  HttpWriterOptions options;
  options.url = ParseWriteUrl("http://influx:8086/write?db=t").value();
  EXPECT_EQ(impl::RequestHead(options.url, impl::AuthorizationValue(options), 123,
                              impl::BodyEncoding::kGzip),
            "POST /write?db=t&precision=ns HTTP/1.1\r\n"
            "Host: influx:8086\r\n"
            "User-Agent: mirabelt\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 123\r\n"
            "Content-Encoding: gzip\r\n"
            "Connection: keep-alive\r\n\r\n");
  options.url = ParseWriteUrl("https://[::1]/api/v2/write?bucket=b").value();
  options.token = "tok-en";
  EXPECT_EQ(impl::RequestHead(options.url, impl::AuthorizationValue(options), 0,
                              impl::BodyEncoding::kIdentity),
            "POST /api/v2/write?bucket=b&precision=ns HTTP/1.1\r\n"
            "Host: [::1]\r\n"
            "User-Agent: mirabelt\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 0\r\n"
            "Authorization: Token tok-en\r\n"
            "Connection: keep-alive\r\n\r\n");
}

TEST(AuthorizationValue, TokenThenOptionsUserThenUrlUser) {
  HttpWriterOptions options;
  options.url = ParseWriteUrl("http://url-user:url-pw@h/write").value();
  EXPECT_EQ(impl::AuthorizationValue(options), "Basic " + base::Base64Encode("url-user:url-pw"));
  options.user = "admin";
  options.password = "pä:ss";
  EXPECT_EQ(impl::AuthorizationValue(options), "Basic " + base::Base64Encode("admin:pä:ss"));
  options.token = "t0ken";
  EXPECT_EQ(impl::AuthorizationValue(options), "Token t0ken");
  EXPECT_EQ(impl::AuthorizationValue(HttpWriterOptions{}), "");
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(in.size() * 50 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  EXPECT_EQ(z.avail_in, 0u);  // one member, nothing after it
  inflateEnd(&z);
  return out;
}

TEST(GzipEncoder, RoundTripsBodyAfterBody) {
  impl::GzipEncoder gzip;
  std::string lines;
  for (int i = 0; i < 20000; ++i) {
    lines += "api_info,path=/v1/x,sysName=s value=" + std::to_string(i) + " 1700000000" +
             std::to_string(i) + "\n";
  }
  // A random-looking body does not shrink: the output must grow, more than once, past the room
  // first made for it.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 100000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  for (const std::string& body : {lines, std::string(), std::string("a\n"), noise, lines}) {
    std::string out = "prefix";
    ASSERT_FALSE(!gzip.Compress(body, out).ok());
    ASSERT_EQ(out.substr(0, 6), "prefix");
    EXPECT_EQ(Gunzip(out.substr(6)), body);
  }
}

// Feeds `text` whole and byte by byte; both ways must read alike.
std::vector<HttpResponseParser> ParseBothWays(const std::string& text, bool eof,
                                              HttpResponseParser::Limits limits = {}) {
  std::vector<HttpResponseParser> out(2, HttpResponseParser(limits));
  out[0].Feed(text);
  for (char c : text) out[1].Feed(std::string_view(&c, 1));
  if (eof) {
    out[0].FinishAtEof();
    out[1].FinishAtEof();
  }
  return out;
}

TEST(HttpResponseParser, ReadsWholeAnswers) {
  using State = HttpResponseParser::State;
  struct Case {
    std::string name;
    std::string text;
    bool eof;
    int status;
    bool keep_alive;
    std::string body;
    size_t extra = 0;
  };
  const std::vector<Case> cases = {
      {"no content", "HTTP/1.1 204 No Content\r\nX-Influxdb-Version: 1.6.7\r\n\r\n", false, 204,
       true, ""},
      {"length", "HTTP/1.1 400 Bad Request\r\nContent-Length: 5\r\n\r\nhello", false, 400, true,
       "hello"},
      {"bare LF and case", "HTTP/1.1 200 OK\ncontent-length:  2 \n\nok", false, 200, true, "ok"},
      {"chunked",
       "HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n"
       "A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n",
       false, 500, true, "abc0123456789"},
      {"close", "HTTP/1.1 503 Busy\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false, 503,
       false, "x"},
      {"to the end of the stream", "HTTP/1.1 500 Oops\r\n\r\nall of it", true, 500, false,
       "all of it"},
      {"1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, false, ""},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       false, 200, true, ""},
      {"interim answer skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 Too Large\r\nContent-Length: 2\r\n\r\n{}", false,
       413, true, "{}"},
      {"both framings: chunked wins, not reused",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0"
       "\r\n\r\n",
       false, 200, false, "z"},
      {"bytes after the answer", "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 204", false, 204, true,
       "", 12},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", false, 204, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const HttpResponseParser& p : ParseBothWays(c.text, c.eof)) {
      ASSERT_EQ(p.state(), State::kDone) << p.error();
      EXPECT_EQ(p.status(), c.status);
      EXPECT_EQ(p.keep_alive(), c.keep_alive);
      EXPECT_EQ(p.body(), c.body);
      EXPECT_EQ(p.extra_bytes(), c.extra);
    }
  }
}

TEST(HttpResponseParser, RefusesMalformedAndUnboundedAnswers) {
  using State = HttpResponseParser::State;
  const HttpResponseParser::Limits limits{.max_head = 64, .max_kept_body = 4};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SMTP 220 hello\r\n\r\n", "not an HTTP/1.x status line"},
      {"HTTP/1.1 2x4 OK\r\n\r\n", "not an HTTP/1.x status line"},
      {"HTTP/1.1 099 OK\r\n\r\n", "not an HTTP/1.x status line"},
      {"HTTP/2 200 OK\r\n\r\n", "not an HTTP/1.x status line"},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "header field without a name"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n folded\r\n\r\n", "folded header field"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "conflicting Content-Length fields"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", "bad chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n",
       "bad chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
       "chunk not ended by CRLF"},
      {"HTTP/1.1 101 Switching\r\n\r\n", "unexpected protocol switch"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(100, 'a'), "answer head longer than 64 bytes"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(2000, '0'),
       "chunk size line too long"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    for (const HttpResponseParser& p : ParseBothWays(text, false, limits)) {
      EXPECT_EQ(p.state(), State::kMalformed);
      EXPECT_EQ(p.error(), error);
      EXPECT_FALSE(p.keep_alive());
    }
  }
}

TEST(HttpResponseParser, KeepsABoundedBodyAndTellsAnEarlyClose) {
  using State = HttpResponseParser::State;
  HttpResponseParser p({.max_head = 1024, .max_kept_body = 4});
  p.Feed("HTTP/1.1 400 Bad\r\nContent-Length: 10\r\n\r\n0123456789");
  ASSERT_EQ(p.state(), State::kDone);
  EXPECT_EQ(p.body(), "0123");
  EXPECT_EQ(p.body_size(), 10u);

  const std::vector<std::string> cut = {
      "", "HTTP/1.1 200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"};
  for (const std::string& text : cut) {
    HttpResponseParser q;
    q.Feed(text);
    EXPECT_EQ(q.state(), State::kIncomplete) << text;
    EXPECT_EQ(q.started(), !text.empty());
    EXPECT_EQ(q.FinishAtEof(), State::kMalformed);
    EXPECT_EQ(q.error(), "connection closed mid-answer");
  }
}

HttpResponseParser Answer(const std::string& text) {
  HttpResponseParser p;
  p.Feed(text);
  p.FinishAtEof();
  return p;
}

std::string Json(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string Plain(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ClassifyAnswer, TheStoresAnswers) {
  using Kind = WriteOutcome::Kind;
  struct Case {
    std::string name;
    std::string answer;
    Kind kind;
    int status;
    std::string text;
    std::optional<int64_t> dropped;
  };
  const std::string long_error(300, 'e');
  const std::vector<Case> cases = {
      {"stored", "HTTP/1.1 204 No Content\r\n\r\n", Kind::kStored, 204, "", std::nullopt},
      {"stored with a body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", Kind::kStored, 200,
       "", std::nullopt},
      {"influxdb 1.x partial write",
       Json(400, "Bad Request",
            R"({"error":"partial write: max-values-per-tag limit exceeded (100000/100000): )"
            R"(measurement=\"api_info\" tag=\"other\" value=\"x\" dropped=2"})"),
       Kind::kRefused, 400,
       "HTTP 400: partial write: max-values-per-tag limit exceeded (100000/100000): "
       "measurement=\"api_info\" tag=\"other\" value=\"x\" dropped=2",
       2},
      {"influxdb 1.x type conflict",
       Json(400, "Bad Request",
            R"({"error":"partial write: field type conflict: input field \"value\" on )"
            R"(measurement \"m\" is type string, already exists as type float dropped=1"})"),
       Kind::kRefused, 400,
       "HTTP 400: partial write: field type conflict: input field \"value\" on measurement "
       "\"m\" is type string, already exists as type float dropped=1",
       1},
      {"influxdb 2.x partial write",
       Json(400, "Bad Request",
            R"({"code":"invalid","message":"partial write error (2 written): unable to parse )"
            R"('x y': missing fields"})"),
       Kind::kRefused, 400,
       "HTTP 400: partial write error (2 written): unable to parse 'x y': missing fields",
       std::nullopt},
      {"victoria-metrics refusal",
       Plain(400, "Bad Request",
             "remoteAddr: \"127.0.0.1:39476\"; requestURI: /write?db=t&p=pw; cannot read influx "
             "line protocol data: too long line: more than 262144 bytes\n"),
       Kind::kRefused, 400,
       "HTTP 400: cannot read influx line protocol data: too long line: more than 262144 bytes",
       std::nullopt},
      {"too large",
       Json(413, "Request Entity Too Large", R"({"error":"Request Entity Too Large"})"),
       Kind::kTooLarge, 413, "HTTP 413: Request Entity Too Large", std::nullopt},
      {"unauthorized", Json(401, "Unauthorized", R"({"error":"authorization failed"})"),
       Kind::kRetry, 401, "HTTP 401: authorization failed", std::nullopt},
      {"forbidden, 2.x", Json(403, "Forbidden", R"({"code":"forbidden","message":"no access"})"),
       Kind::kRetry, 403, "HTTP 403: no access", std::nullopt},
      {"database not found", Json(404, "Not Found", R"({"error":"database not found: \"x\""})"),
       Kind::kRetry, 404, "HTTP 404: database not found: \"x\"", std::nullopt},
      {"busy, no body", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
       Kind::kRetry, 503, "HTTP 503: Service Unavailable", std::nullopt},
      {"too many requests", "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 5\r\n\r\nslow\n",
       Kind::kRetry, 429, "HTTP 429: slow", std::nullopt},
      {"error only in the header field",
       "HTTP/1.1 400 Bad Request\r\nX-Influxdb-Error: partial write: x dropped=7\r\n"
       "Content-Length: 0\r\n\r\n",
       Kind::kRefused, 400, "HTTP 400: partial write: x dropped=7", 7},
      {"long text cut, control bytes blanked",
       "HTTP/1.1 500 X\r\nContent-Length: 305\r\n\r\nab\ncd" + long_error, Kind::kRetry, 500,
       "HTTP 500: ab cd" + long_error.substr(0, kMaxStoreTextBytes - 5), std::nullopt},
      {"multi-byte text cut at a boundary",
       "HTTP/1.1 500 X\r\nContent-Length: 300\r\n\r\n" + std::string(199, 'a') + "\xc3\xa9" +
           std::string(99, 'b'),
       Kind::kRetry, 500, "HTTP 500: " + std::string(199, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteOutcome outcome = impl::ClassifyAnswer(Answer(c.answer), {});
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.dropped, c.dropped);
  }
}

TEST(ClassifyAnswer, NeverShowsASecret) {
  const std::string_view secrets[] = {"s3cret", "", "Token tok"};
  const WriteOutcome outcome = impl::ClassifyAnswer(
      Answer(Json(401, "Unauthorized", R"({"error":"bad credentials s3cret for Token tok"})")),
      secrets);
  EXPECT_EQ(outcome.text, "HTTP 401: bad credentials *** for ***");
}

TEST(DroppedCount, LastCountWins) {
  EXPECT_EQ(impl::DroppedCount("dropped=1 x dropped=22"), 22);
  EXPECT_EQ(impl::DroppedCount("dropped="), std::nullopt);
  EXPECT_EQ(impl::DroppedCount("no count"), std::nullopt);
  EXPECT_EQ(impl::DroppedCount("dropped=0"), 0);
}

}  // namespace
}  // namespace platform::lineproto
