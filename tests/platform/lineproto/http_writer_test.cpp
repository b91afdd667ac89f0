// The HTTP writer against a scripted peer: what each kind of answer (or its absence) becomes,
// what goes over the wire, and how the kept-alive connection is reused and replaced.
#include "platform/lineproto/http_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_http_peer.hpp"
#include "support.hpp"

namespace platform::lineproto {
namespace {

using testing_support::HttpAnswer;
using testing_support::ScriptedHttpPeer;
using Kind = WriteOutcome::Kind;

constexpr std::string_view kLines =
    "api_info,path=/a,sysName=s value=1 1700000000000000000\n"
    "api_info,path=/b,sysName=s value=2 1700000000000000001\n";
constexpr const char* kToken = "tok-SECRET-123";

HttpWriterOptions OptionsFor(int port, std::string path = "/write?db=traces") {
  HttpWriterOptions options;
  options.url = ParseWriteUrl("http://127.0.0.1:" + std::to_string(port) + path).value();
  return options;
}

HttpAnswer Json(int status, std::string reason, std::string body) {
  return {.status = status,
          .reason = std::move(reason),
          .headers = {{"Content-Type", "application/json"}},
          .body = std::move(body)};
}

TEST(HttpWriter, ClassifiesEachAnswer) {
  // The expected text is "HTTP <status>: " followed by the "error" string of a JSON body,
  // unescaped, or by the body itself when it isn't JSON, as in the chunked 503. dropped is the
  // number after "dropped=" in the partial write's message, 2 here, and stays empty elsewhere. A
  // default HttpAnswer is a plain 204.
  struct Case {
    std::string name;
    HttpAnswer answer;
    Kind kind;
    int status;
    std::string text;
    std::optional<int64_t> dropped;
  };
  const std::vector<Case> cases = {
      {"stored", {}, Kind::kStored, 204, "", std::nullopt},
      {"partial write",
       Json(400, "Bad Request",
            R"({"error":"partial write: max-values-per-tag limit exceeded (100000/100000): )"
            R"(measurement=\"api_info\" tag=\"other\" value=\"x\" dropped=2"})"),
       Kind::kRefused, 400,
       "HTTP 400: partial write: max-values-per-tag limit exceeded (100000/100000): "
       "measurement=\"api_info\" tag=\"other\" value=\"x\" dropped=2",
       2},
      {"too large",
       Json(413, "Request Entity Too Large", R"({"error":"Request Entity Too Large"})"),
       Kind::kTooLarge, 413, "HTTP 413: Request Entity Too Large", std::nullopt},
      {"busy, chunked",
       {.status = 503, .reason = "Service Unavailable", .body = "overloaded", .chunked = true},
       Kind::kRetry,
       503,
       "HTTP 503: overloaded",
       std::nullopt},
      {"unauthorized, echoing the token",
       Json(401, "Unauthorized", std::string(R"({"error":"bad token )") + kToken + "\"}"),
       Kind::kRetry, 401, "HTTP 401: bad token ***", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A peer of its own for each case makes the write its request 1 and keeps one case's
    // connection out of the next.
    ScriptedHttpPeer peer({c.answer});
    HttpWriterOptions options = OptionsFor(peer.port());
    // Set for every case, though it matters to the one whose answer repeats it: the writer has to
    // replace its own token by *** in the text it reports.
    options.token = kToken;
    HttpWriter writer(options);
    const WriteOutcome outcome = writer.Write(kLines);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.dropped, c.dropped);
    EXPECT_EQ(peer.RequestBody(1), kLines);
  }
}

TEST(HttpWriter, SendsTheRequestAsTheStoresExpect) {
  // One scripted answer serves both writes: the peer repeats its last answer.
  ScriptedHttpPeer peer({HttpAnswer{}});
  for (const bool gzip : {true, false}) {
    SCOPED_TRACE(gzip);
    // The URL has a query but no precision. The writer has to add precision=ns with "&", because
    // the lines carry nanosecond times.
    HttpWriterOptions options = OptionsFor(peer.port(), "/api/v2/write?org=o&bucket=b");
    options.user = "admin";
    options.password = "pw";
    options.gzip = gzip;
    HttpWriter writer(options);
    ASSERT_EQ(writer.Write(kLines).kind, Kind::kStored);
    // The peer numbers requests across connections, so the second pass, with a new writer, is
    // request 2. The trailing space in the awaited text keeps "REQUEST 1 " from matching request
    // 10 and up.
    const int n = gzip ? 1 : 2;
    ASSERT_TRUE(peer.WaitFor("REQUEST " + std::to_string(n) + " "));
    const std::string head = peer.RequestHead(n);
    EXPECT_EQ(head.substr(0, head.find("\r\n")),
              "POST /api/v2/write?org=o&bucket=b&precision=ns HTTP/1.1");
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    // Basic credentials are the base64 form of user:password, built from the two options above.
    EXPECT_NE(head.find("\r\nAuthorization: Basic YWRtaW46cHc=\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Encoding: gzip") != std::string::npos, gzip);
    // The peer hands back the body unpacked, so the same comparison holds with and without gzip.
    EXPECT_EQ(peer.RequestBody(n), kLines);
  }
}

TEST(HttpWriter, UnauthorizedThenStored) {
  ScriptedHttpPeer peer({Json(401, "Unauthorized", R"({"error":"authorization failed"})"), {}});
  HttpWriter writer(OptionsFor(peer.port()));
  const WriteOutcome first = writer.Write(kLines);
  EXPECT_EQ(first.kind, Kind::kRetry);
  EXPECT_EQ(first.text, "HTTP 401: authorization failed");
  // The writer doesn't repeat a 401 by itself: the caller writes the same lines again, and the
  // script's second answer, a 204, meets them.
  const WriteOutcome second = writer.Write(kLines);
  EXPECT_EQ(second.kind, Kind::kStored);
  EXPECT_EQ(second.status, 204);
  EXPECT_EQ(peer.RequestBody(2), kLines);
}

TEST(HttpWriter, TransportFailuresAreRetried) {
  struct Case {
    std::string name;
    HttpAnswer answer;
    std::string text;  // after "influx: ", with <where> for the peer's host:port
  };
  // What counts is whether a whole answer arrived. The mid-answer row has a 204 status line and
  // the mid-body row a 400 with 3 of its 10 bytes, yet both end as kRetry with status 0. A close
  // before the first byte has a text of its own.
  const std::vector<Case> cases = {
      {"no answer", {.action = "silent"}, "read from <where>: timed out after 300ms"},
      {"closed mid-answer",
       {.action = "raw", .raw = "HTTP/1.1 204 No Content\r\nX-Half: "},
       "read from <where>: connection closed mid-answer"},
      {"closed mid-body",
       {.action = "raw", .raw = "HTTP/1.1 400 Bad\r\nContent-Length: 10\r\n\r\nabc"},
       "read from <where>: connection closed mid-answer"},
      {"closed before answering",
       {.action = "drop"},
       "read from <where>: connection closed by the server"},
      {"not HTTP",
       {.action = "raw", .raw = "220 smtp.example ESMTP\r\n"},
       "answer from <where>: not an HTTP/1.x status line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpPeer peer({c.answer});
    HttpWriterOptions options = OptionsFor(peer.port());
    // Short, so the silent peer costs 300 ms; the number is also part of that row's expected text.
    options.io_timeout = std::chrono::milliseconds(300);
    HttpWriter writer(options);
    const WriteOutcome outcome = writer.Write(kLines);
    std::string text = "influx: " + c.text;
    // 7 is the length of "<where>". The port is known only once the peer runs, so the table can't
    // hold it.
    text.replace(text.find("<where>"), 7, "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(outcome.kind, Kind::kRetry);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.text, text);
  }
}

TEST(HttpWriter, ConnectionRefused) {
  testing_support::RefusingTcpPort refusing;
  HttpWriter writer(OptionsFor(refusing.port()));
  const WriteOutcome outcome = writer.Write(kLines);
  EXPECT_EQ(outcome.kind, Kind::kRetry);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.text, "influx: connect " + refusing.address() + ": connection refused");
}

TEST(HttpWriter, KeepsOneConnectionForManyWrites) {
  ScriptedHttpPeer peer({HttpAnswer{}});
  HttpWriter writer(OptionsFor(peer.port()));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(writer.Write(kLines).kind, Kind::kStored) << i;
  // "REQUEST 5 1 POST" reads as request 5 on connection 1. The peer's count and the writer's own
  // must agree that no second connection was made.
  ASSERT_TRUE(peer.WaitFor("REQUEST 5 1 POST"));
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(writer.connections_opened(), 1u);
}

TEST(HttpWriter, ReconnectsAfterThePeerCloses) {
  // 1: answered with "Connection: close"; 2: answered, then the peer closes the idle connection;
  // 3: a write on a fresh connection.
  ScriptedHttpPeer peer(
      {{.close = true}, {.action = "raw", .raw = "HTTP/1.1 204 No Content\r\n\r\n"}, {}});
  HttpWriter writer(OptionsFor(peer.port()));
  ASSERT_EQ(writer.Write(kLines).kind, Kind::kStored);
  ASSERT_EQ(writer.Write(kLines).kind, Kind::kStored);
  // Connection 2 has to be closed before the third write starts. Without the wait the write could
  // still go out on it and take the resend path of the next test instead.
  ASSERT_TRUE(peer.WaitFor("CLOSED 2"));
  ASSERT_EQ(writer.Write(kLines).kind, Kind::kStored);
  ASSERT_TRUE(peer.WaitFor("REQUEST 3 3 POST"));
  EXPECT_EQ(writer.connections_opened(), 3u);
}

TEST(HttpWriter, ResendsOnceWhenAReusedConnectionDiesUnanswered) {
  // The store closes the kept-alive connection just as the second request goes out (it reads
  // the request and drops the connection): the writer sends it again on a fresh connection.
  ScriptedHttpPeer peer({{}, {.action = "drop"}, {}});
  HttpWriter writer(OptionsFor(peer.port()));
  ASSERT_EQ(writer.Write(kLines).kind, Kind::kStored);
  const WriteOutcome outcome = writer.Write(kLines);
  // One Write call made two requests: number 2 on the old connection, dropped unanswered, and
  // number 3 on connection 2. Resending doesn't double points in influxd, because a point with the
  // same series and time overwrites the stored one.
  EXPECT_EQ(outcome.kind, Kind::kStored) << outcome.text;
  ASSERT_TRUE(peer.WaitFor("REQUEST 3 2 POST"));
  EXPECT_EQ(peer.RequestBody(3), kLines);
  // A fresh connection that dies unanswered is not tried again.
  ScriptedHttpPeer dropping({{.action = "drop"}, {}});
  HttpWriter fresh(OptionsFor(dropping.port()));
  // The script's spare 204 would turn this into kStored if the writer tried again.
  EXPECT_EQ(fresh.Write(kLines).kind, Kind::kRetry);
  EXPECT_EQ(fresh.connections_opened(), 1u);
}

TEST(HttpWriter, HttpsVerifiesTheStore) {
  ScriptedHttpPeer peer({HttpAnswer{}}, {"localhost"});
  auto trusted = net::TlsClientContext::WithSystemRoots();
  ASSERT_TRUE(trusted.ok()) << trusted.error().text;
  ASSERT_FALSE(!trusted->AddRootsFrom(peer.ca_file()).ok());
  HttpWriterOptions options;
  // The host has to be the name given to the peer above: verification covers the host name as well
  // as the CA.
  options.url =
      ParseWriteUrl("https://localhost:" + std::to_string(peer.port()) + "/write?db=t").value();
  // A plain pointer: trusted stays the owner and must outlive the writer.
  options.tls = &*trusted;
  HttpWriter writer(options);
  for (int i = 0; i < 2; ++i) {
    const WriteOutcome outcome = writer.Write(kLines);
    ASSERT_EQ(outcome.kind, Kind::kStored) << outcome.text;
  }
  EXPECT_EQ(writer.connections_opened(), 1u);
  EXPECT_EQ(peer.RequestBody(2), kLines);

  // Without the test CA the store's certificate is not trusted: retried, nothing sent.
  auto system_only = net::TlsClientContext::WithSystemRoots();
  ASSERT_TRUE(system_only.ok());
  options.tls = &*system_only;
  HttpWriter untrusting(options);
  const WriteOutcome outcome = untrusting.Write(kLines);
  EXPECT_EQ(outcome.kind, Kind::kRetry);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.text.find("influx: TLS handshake with localhost:" +
                              std::to_string(peer.port()) + ": certificate verify failed"),
            std::string::npos)
      << outcome.text;
}

}  // namespace
}  // namespace platform::lineproto
