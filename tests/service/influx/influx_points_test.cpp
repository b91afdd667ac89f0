/*
 * Sends messages through the service and compares the datagrams that reach a loopback UDP
 * listener, byte for byte, with the expected line protocol text. Calls to msgInfluxProcess take
 * hand-built spans and so test the writing of lines alone, while calls to MsgProcess start from
 * JSON and test decoding as well. Fixture tests read the outcome with Received(), which also
 * empties the receiver, so one case has to be read before the next is sent. Tests that need
 * another address, other settings or a clock of their own build their own workspace. Where the
 * service reports on stdout, the call is wrapped in a capture and the text is checked or dropped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dns_peer.hpp"
#include "influx_fixture.hpp"
#include "platform/base/unique_fd.hpp"
#include "service/influx_udp_socket.hpp"
#include "service/msg_process.hpp"

namespace service {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Longer than a datagram's 512 bytes, so that every line travels alone.
const std::string kLongMessage(600, 'x');

// Builds an expected line without its final newline, which callers append. Nothing is escaped
// here: `other` must hold no comma, space or equals sign, and `tags` comes already escaped with
// its leading comma, or empty for no further tags. For example ("m", ",path=op", 7) gives
// "api_info,other=m,path=op value=7i".
std::string ApiInfoLine(std::string_view other, std::string_view tags, int64_t value) {
  return "api_info,other=" + std::string(other) + std::string(tags) +
         " value=" + std::to_string(value) + "i";
}

using InfluxPointsTest = InfluxListenerTest;

// Writing stops at the first span whose kind is not exactly "SERVER", and later server spans are
// not picked up again: SERVER, CLIENT, SERVER yields just the first line. Lower case, a trailing
// space and an empty kind all count as a mismatch.
TEST_F(InfluxPointsTest, OnlyTheServerSpansAtTheHeadAreWrittenOnceEach) {
  struct Case {
    std::vector<std::string_view> kinds;
    // Numbered from 1, to match the names p1 to p4 and the durations given below.
    std::vector<int> datagrams;  // which span's line each datagram holds, in arrival order
  };
  const Case cases[] = {
      {{}, {}},
      {{"SERVER"}, {1}},
      {{"SERVER", "SERVER", "SERVER"}, {1, 2, 3}},
      {{"SERVER", "CLIENT", "SERVER"}, {1}},
      {{"SERVER", "SERVER", "", "SERVER"}, {1, 2}},
      {{"CLIENT", "SERVER"}, {}},
      {{"server", "SERVER"}, {}},
      {{"", "SERVER"}, {}},
      {{"SERVER ", "SERVER"}, {}},
      {{"PRODUCER"}, {}},
  };
  // One name for each position of the longest case, which has four kinds; a longer case needs more
  // entries here.
  const std::vector<std::string> paths = {"p1", "p2", "p3", "p4"};
  for (const Case& c : cases) {
    std::vector<TraceMsg> spans;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      // Position i sets both the name and the duration, so a line tells which span it came from:
      // the third span gives path=p3 and value=3i.
      spans.push_back(Span({.kind = c.kinds[i], .name = paths[i], .duration = int64_t(i + 1)}));
    }
    msgInfluxProcess(kLongMessage, spans, workspace_);
    std::vector<std::string> expected;
    for (int span : c.datagrams) {
      expected.push_back(
          ApiInfoLine(kLongMessage, ",path=p" + std::to_string(span) + ",sysName=svc", span) +
          "\n");
    }
    // The vectors are compared in order, so a missing, repeated or reordered datagram fails as
    // well as a wrong text.
    EXPECT_EQ(Received(), expected) << testing::PrintToString(c.kinds);
  }
}

// The three lines make 138 bytes together, well below the 512 of a datagram, so only separate
// writes can yield three datagrams.
TEST_F(InfluxPointsTest, ShortLinesOfOneMessageStillTravelOneAWrite) {
  // Lines of 46 bytes would share a datagram within one write; each point is a write of its own.
  std::vector<TraceMsg> spans(3, Span({.name = "op"}));
  msgInfluxProcess("m", spans, workspace_);
  const std::string line = "api_info,other=m,path=op,sysName=svc value=1i\n";
  EXPECT_EQ(Received(), (std::vector<std::string>{line, line, line}));
}

// A span named get, post, put, delete, head or options in lower case, or GET in capitals, gets the
// method tag, a space and the path tag as its path. Any other name in the table is kept as it is,
// so "POST" and "Get" stay unchanged, and so does "patch". The joined text is then escaped, which
// is why its space appears as a backslash and a space.
TEST_F(InfluxPointsTest, PathRule) {
  struct Case {
    SpanFields span;
    std::string tags;  // expected tag part after `other`
  };
  const Case cases[] = {
      {{.name = "GET", .method = "GET", .path = "/api/orders"}, ",path=GET\\ /api/orders"},
      {{.name = "get", .method = "GET", .path = "/api/orders"}, ",path=GET\\ /api/orders"},
      {{.name = "post", .method = "POST", .path = "/api/orders"}, ",path=POST\\ /api/orders"},
      {{.name = "options", .method = "OPTIONS", .path = "/a"}, ",path=OPTIONS\\ /a"},
      {{.name = "put", .method = "PUT", .path = "/a"}, ",path=PUT\\ /a"},
      {{.name = "delete", .method = "DELETE", .path = "/a"}, ",path=DELETE\\ /a"},
      {{.name = "head", .method = "HEAD", .path = "/a"}, ",path=HEAD\\ /a"},
      {{.name = "POST", .method = "POST", .path = "/a"}, ",path=POST"},
      {{.name = "Get", .method = "GET", .path = "/a"}, ",path=Get"},
      {{.name = "DELETE", .method = "DELETE", .path = "/a"}, ",path=DELETE"},
      {{.name = "patch", .method = "PATCH", .path = "/a"}, ",path=patch"},
      {{.name = "get"}, ",path=\\ "},  // a member without tags: a single space
      {{.name = ""}, ""},              // no path tag at all
      {{.name = "order query", .method = "GET", .path = "/a"}, ",path=order\\ query"},
      {{.name = "get", .method = "GET", .path = "/a,b=c d"}, ",path=GET\\ /a\\,b\\=c\\ d"},
  };
  for (const Case& c : cases) {
    // Service and duration are the same for every row, so the rows differ on the line only in
    // their path tag.
    SpanFields fields = c.span;
    fields.service = "svc";
    fields.duration = 42;
    msgInfluxProcess("m", {Span(fields)}, workspace_);
    EXPECT_EQ(Received(),
              std::vector<std::string>{ApiInfoLine("m", c.tags + ",sysName=svc", 42) + "\n"})
        << "name '" << c.span.name << "'";
  }
}

// An empty name or service drops its whole tag rather than writing an empty value, while a
// duration of 0 is still written as value=0i. INT64_MIN checks that the sign and all 19 digits
// survive.
TEST_F(InfluxPointsTest, MissingValuesAndSigns) {
  struct Case {
    SpanFields span;
    std::string line;
  };
  const Case cases[] = {
      {{.name = "op", .service = "", .duration = 7}, "api_info,other=m,path=op value=7i"},
      {{.name = "", .service = "", .duration = 0}, "api_info,other=m value=0i"},
      {{.name = "op", .service = "svc", .duration = -5},
       "api_info,other=m,path=op,sysName=svc value=-5i"},
      {{.name = "op", .service = "order service,v=2", .duration = INT64_MIN},
       "api_info,other=m,path=op,sysName=order\\ service\\,v\\=2 value=-9223372036854775808i"},
  };
  for (const Case& c : cases) {
    msgInfluxProcess("m", {Span(c.span)}, workspace_);
    EXPECT_EQ(Received(), std::vector<std::string>{c.line + "\n"});
  }
}

constexpr std::string_view kExampleMessage =
    R"([{"kind":"SERVER","name":"get","duration":1520,"localEndpoint":{"serviceName":"order-service"},"tags":{"http.method":"GET","http.path":"/api/orders"}}])";
// Within the message only the commas gain a backslash here; quotes, braces and colons pass
// unchanged. The raw literal keeps those backslashes readable, and the newline is added as an
// ordinary literal because a raw one would not turn \n into a line end.
constexpr std::string_view kExampleDatagram =
    R"(api_info,other=[{"kind":"SERVER"\,"name":"get"\,"duration":1520\,"localEndpoint":{"serviceName":"order-service"}\,"tags":{"http.method":"GET"\,"http.path":"/api/orders"}}],path=GET\ /api/orders,sysName=order-service value=1520i)"
    "\n";

TEST_F(InfluxPointsTest, WorkedExample) {
  msgInfluxProcess(kExampleMessage,
                   {Span({.name = "get",
                          .service = "order-service",
                          .duration = 1520,
                          .method = "GET",
                          .path = "/api/orders"})},
                   workspace_);
  std::vector<std::string> got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], kExampleDatagram);
  // 15 bytes of "api_info,other=", 151 of message plus 5 backslashes, 22 each for the path and
  // sysName tags, 12 for the value and 1 newline make 228. The metrics test relies on the same
  // size.
  EXPECT_EQ(got[0].size(), 228u);
}

// The same message and datagram as in the worked example, but with the span decoded from the text.
// A clean decode must print nothing.
TEST_F(InfluxPointsTest, MsgProcessDecodesAndWrites) {
  CaptureStdout();
  MsgProcess(kExampleMessage, workspace_);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(Received(), std::vector<std::string>{std::string(kExampleDatagram)});
}

// The fourth message holds a complete list before its trailing text and the last one a complete
// span before its end, yet neither sends a point: a decode error discards the whole message,
// including spans already read.
TEST_F(InfluxPointsTest, UndecodableMessagesSendNothing) {
  const char* messages[] = {
      "",
      "not json",
      R"({"kind":"SERVER","name":"get"})",
      R"([{"kind":"SERVER"}] trailing)",
      R"([{"kind":"SERVER"},)",
  };
  for (const char* msg : messages) {
    // A capture has to be ended by GetCapturedStdout before the next one starts, so each message
    // has its own pair.
    CaptureStdout();
    MsgProcess(msg, workspace_);
    std::string printed = GetCapturedStdout();
    EXPECT_FALSE(printed.empty()) << msg;
    EXPECT_EQ(printed.back(), '\n') << msg;
    EXPECT_EQ(Received(), std::vector<std::string>{}) << msg;
  }
}

TEST_F(InfluxPointsTest, RefusedPointsArePrintedAndSkipped) {
  // "api_info,other=" + message + ",path=" + path + ",sysName=s": 31 bytes around the two.
  const std::string message(65400, 'a');
  // The two limits are checked on different lengths. The key check counts 9 bytes more than the
  // series key, so 65400 + 200 + 31 = 65631 is reported as 65640. The datagram check counts the
  // whole line, so a key of 65400 + 80 + 31 = 65511 passes the first check, and the 10 bytes of "
  // value=1i" and newline bring it to 65521.
  struct Case {
    size_t refused_path;
    std::string printed;
  };
  const Case cases[] = {
      // Series key 65631 bytes: more than 65526.
      {200, "max key length exceeded: 65640 > 65535\n"},
      // Series key 65511 bytes is allowed, but its line needs a datagram of 65521 bytes.
      {80, "line too long for one datagram: 65521 > 65507\n"},
  };
  for (const Case& c : cases) {
    const std::string long_path(c.refused_path, 'p');
    // The neighbours q and r have lines of 65400 + 1 + 31 + 10 = 65442 bytes, below the limit of
    // 65507, so only the middle span is refused.
    const std::vector<TraceMsg> spans = {
        Span({.name = "q", .service = "s"}),
        Span({.name = long_path, .service = "s"}),
        Span({.name = "r", .service = "s"}),
    };
    CaptureStdout();
    msgInfluxProcess(message, spans, workspace_);
    // An exact match, so the refusal is reported once and the two written spans print nothing.
    EXPECT_EQ(GetCapturedStdout(), c.printed);
    // The refused span is skipped; the later one is still written.
    const std::string q = ApiInfoLine(message, ",path=q,sysName=s", 1) + "\n";
    const std::string r = ApiInfoLine(message, ",path=r,sysName=s", 1) + "\n";
    EXPECT_EQ(Received(), (std::vector<std::string>{q, r}));
  }
  // The service goes on with the next message.
  msgInfluxProcess("m", {Span({})}, workspace_);
  EXPECT_EQ(Received(),
            std::vector<std::string>{"api_info,other=m,path=op,sysName=svc value=1i\n"});
}

// Comma, space and equals sign are escaped; everything else is copied raw, including multibyte
// characters, tabs, carriage returns and line feeds. Backslashes already in the message are not
// doubled.
TEST_F(InfluxPointsTest, MessageTextIsCarriedByteForByte) {
  const std::string message =
      "[{\"kind\":\"SERVER\",\"name\":\"\xE4\xB8\xAD\xE6\x96\x87 "
      "a=b\",\"x\":\"\\\"q\\\"\\n\t\"}]\r\n";
  msgInfluxProcess(message, {Span({.name = "n"})}, workspace_);
  EXPECT_EQ(Received(),
            std::vector<std::string>{
                "api_info,other=[{\"kind\":\"SERVER\"\\,\"name\":\"\xE4\xB8\xAD\xE6\x96\x87\\ "
                "a\\=b\"\\,\"x\":\"\\\"q\\\"\\n\t\"}]\r\n,path=n,sysName=svc value=1i\n"});
}

TEST(InfluxPointsIpv6, ListenerNamedByAnIpv6Literal) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  // The port stays 0 from the initialisation, so bind lets the kernel choose a free one.
  // getsockname must run after bind to learn it.
  addr.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  IngestMetrics metrics;
  // The brackets separate the colons of the address from the one before the port; without them the
  // address is rejected, as the dial error table shows. The port is in network order and is
  // converted before printing.
  MsgWorkspace workspace(InfluxAt("[::1]:" + std::to_string(ntohs(addr.sin6_port))),
                         metrics.ForPartition(0));
  msgInfluxProcess("m", {Span({})}, workspace);
  char buf[512];
  // Bounds the wait to ten seconds, so a lost datagram makes recv return -1 and fails the
  // assertion below instead of hanging. Sending before recv is fine because the bound socket
  // queues what arrives.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "api_info,other=m,path=op,sysName=svc value=1i\n");
}

// The listener's address is checked and resolved by the service before the sender connects.
TEST(InfluxUdpAddress, DialErrors) {
  struct Case {
    const char* address;
    // Only the start of the text is compared, so details after it may vary.
    const char* error_start;
  };
  const Case cases[] = {
      {"localhost", "dial udp address localhost: missing port in address"},
      {"::1:8086", "dial udp address ::1:8086: too many colons in address"},
      {"[::1:8086", "dial udp address [::1:8086: missing ']' in address"},
      {"localhost:no-such-service-here",
       "dial udp address localhost:no-such-service-here: unknown service name "
       "\"no-such-service-here\""},
      {"127.0.0.1:0", "dial udp address 127.0.0.1:0: port \"0\" out of range 1 to 65535"},
      {"127.0.0.1:", "dial udp address 127.0.0.1:: missing port"},
  };
  platform::dns::Resolver resolver;
  for (const Case& c : cases) {
    // Each bad address is tried twice, directly through ResolveUdpAddress and through a socket,
    // and both must report the same start of the error.
    auto remote = ResolveUdpAddress(c.address, resolver);
    ASSERT_FALSE(remote.ok()) << c.address;
    // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
    // the text has this prefix.
    EXPECT_EQ(remote.error().text.rfind(c.error_start, 0), 0u) << remote.error().text;
    // The bad address is reported by Open, not on construction, so the error is read from there.
    InfluxUdpSocket socket(c.address);
    platform::base::MaybeError error = socket.Open();
    ASSERT_TRUE(!error.ok()) << c.address;
    EXPECT_EQ(error->text.rfind(c.error_start, 0), 0u) << error->text;
  }
}

// The path tag of an api_info line: what stands between ",path=" and ",sysName=" (the escaped
// message before it has a backslash before each of its commas); "(none)" without one.
std::string PathOf(const std::string& line) {
  // Searching from the end finds the tag after the message. If it is absent, start is npos, the
  // next search also finds nothing, and "(none)" is returned.
  const size_t start = line.rfind(",path=");
  const size_t end = line.find(",sysName=", start);
  if (start == std::string::npos || end == std::string::npos) return "(none)";
  // 6 is the length of ",path=". In "api_info,other=m,path=op,sysName=svc" start is 16 and end is
  // 24, so two characters from 22 are taken: "op".
  return line.substr(start + 6, end - start - 6);
}

// The configured tags are tried in list order, not in the order of the message, and an empty or
// null value falls through to the next. A configured list replaces http.path rather than adding to
// it: with http.route alone, a span that has only http.path gets "GET" and a space. With kTags,
// http.request.method serves when http.method is absent; with an empty list it is ignored.
TEST_F(InfluxPointsTest, PathRuleWithAndWithoutPathTags) {
  const std::vector<std::string> kTags = {"http.path", "http.route", "url.path", "http.target"};
  struct Case {
    std::vector<std::string> path_tags;  // MIRABELT_PATH_TAGS
    std::string name;
    std::string tags;  // the span's tags object
    std::string path;  // as escaped on the line
  };
  const Case cases[] = {
      {kTags, "get", R"({"http.method":"GET","http.path":"/a"})", "GET\\ /a"},
      {kTags, "get", R"({"http.method":"GET","http.route":"/r"})", "GET\\ /r"},
      {kTags, "get", R"({"http.method":"GET","http.path":"","http.route":"/r"})", "GET\\ /r"},
      {kTags, "get", R"({"http.target":"/t","http.method":"GET","url.path":"/u"})", "GET\\ /u"},
      {kTags, "get", R"({"http.request.method":"POST","url.path":"/u"})", "POST\\ /u"},
      {kTags, "get", R"({"http.method":"PUT","http.request.method":"POST","http.target":"/t"})",
       "PUT\\ /t"},
      {kTags, "get", R"({"http.route":null,"http.target":"/t"})", "\\ /t"},
      {kTags, "get", R"({})", "\\ "},
      {kTags, "POST", R"({"http.method":"POST","http.route":"/r"})", "POST"},
      {kTags, "order.list", R"({"http.route":"/r"})", "order.list"},
      {{"http.route"}, "get", R"({"http.method":"GET","http.path":"/a"})", "GET\\ "},
      // Unset: the rule as without the setting.
      {{}, "get", R"({"http.method":"GET","http.path":"/a","http.route":"/r"})", "GET\\ /a"},
      {{}, "get", R"({"http.method":"GET","http.route":"/r"})", "GET\\ "},
      {{}, "get", R"({"http.request.method":"GET","http.path":"/a"})", "\\ /a"},
  };
  for (const Case& c : cases) {
    // The path tags are part of the settings a workspace is built from, so each case needs a new
    // one. It still writes to the fixture's receiver, which is what Received() reads.
    conf::Settings settings = InfluxAt(receiver_.address());
    settings.path_tags = c.path_tags;
    IngestMetrics metrics;
    MsgWorkspace workspace(settings, metrics.ForPartition(0));
    // Written as JSON because SpanFields can express only one method and one path, not other tags
    // or null values. The pieces are inserted unescaped, so a name must not contain quotes or
    // backslashes.
    const std::string message = R"([{"kind":"SERVER","name":")" + c.name +
                                R"(","localEndpoint":{"serviceName":"svc"},"tags":)" + c.tags +
                                "}]";
    MsgProcess(message, workspace);
    std::vector<std::string> got = Received();
    ASSERT_EQ(got.size(), 1u) << message;
    EXPECT_EQ(PathOf(got[0]), c.path) << message << " with " << c.path_tags.size() << " tags";
  }
}

// A second listener on 127.0.0.2 with the port of the fixture's, where a name may move to.
class SecondListener {
 public:
  // A failed bind does not throw or fail the test here; it is kept for bound(), which must be
  // checked before Next() is used.
  explicit SecondListener(int port) {
    fd_ = platform::base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(0x7f000002);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Lets a blocked Next() give up after ten seconds.
    timeval timeout{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  bool bound() const { return bound_; }
  // Returns the next queued datagram, cut to 2048 bytes. A timeout or error gives an empty string,
  // which the caller's comparison then reports as a mismatch.
  std::string Next() {
    char buf[2048];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  // Closes the socket when the listener goes out of scope, also when the test is skipped.
  platform::base::UniqueFd fd_;
  bool bound_ = false;
};

// The listener named by a DNS name and by a hosts-file name: every message resolves it anew,
// through the partition's cache, so a changed address is followed once its answer expires.
TEST_F(InfluxPointsTest, AListenerNamedByANameIsFollowedWhenItsAddressChanges) {
  // It must share the receiver's port, because a name changes only the address and the port is
  // fixed in the workspace's setting.
  SecondListener second(receiver_.port());
  if (!second.bound()) GTEST_SKIP() << "127.0.0.2:" << receiver_.port() << " is taken";
  testing_support::TempDir dir;
  testing_support::DnsPeer dns;
  const std::string hosts = (dir.path() / "hosts").string();
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // resolver reads it.
  std::ofstream(hosts) << "127.0.0.1 influx-host\n";
  std::ofstream(dir.path() / "resolv.conf") << "options timeout:2 attempts:1\n";
  // The resolver's clock is read through a reference to this variable, so the test moves time
  // without sleeping. It must outlive the workspaces below, and it runs on from one case to the
  // next.
  std::chrono::steady_clock::time_point now{};
  const MsgWorkspace::Options options{
      .resolver = {.hosts_file = hosts,
                   .resolv_conf = (dir.path() / "resolv.conf").string(),
                   .servers = {dns.server()},
                   .hosts_check_interval = std::chrono::seconds(1),
                   .now = [&now] { return now; }}};
  const std::string line = "api_info,other=m,path=op,sysName=svc value=1i\n";
  struct Case {
    std::string host;
    std::function<void()> move;  // moves the name to 127.0.0.2
    // How long the old address may be used: the 30 seconds given with the DNS answer, or the one
    // second between checks of the hosts file.
    std::chrono::seconds expires;
  };
  const Case cases[] = {
      {"influx.test",
       [&] {
         dns.Set("influx.test", {{"127.0.0.2", 30}});
       },
       std::chrono::seconds(30)},
      {"influx-host", [&] { std::ofstream(hosts) << "127.0.0.2 influx-host # moved\n"; },
       std::chrono::seconds(1)},
  };
  // The starting address must be set before the first message; the hosts file already has its own.
  dns.Set("influx.test", {{"127.0.0.1", 30}});
  for (const Case& c : cases) {
    // A new workspace for each case, so the first message has to look the name up and nothing is
    // left over from the case before.
    IngestMetrics metrics;
    MsgWorkspace workspace(InfluxAt(c.host + ":" + std::to_string(receiver_.port())),
                           metrics.ForPartition(0), options);
    msgInfluxProcess("m", {Span({})}, workspace);
    EXPECT_EQ(Received(), std::vector<std::string>{line}) << c.host;
    c.move();
    // Within the answer's life the cached address is still used; after it, the new one.
    now += c.expires - std::chrono::milliseconds(1);
    // For the DNS name this is at 29.999 seconds: the name has already moved, but the listener at
    // the old address must still get the line.
    msgInfluxProcess("m", {Span({})}, workspace);
    EXPECT_EQ(Received(), std::vector<std::string>{line}) << c.host;
    // Brings the clock to exactly the expiry, 30 seconds for the DNS name. At that instant the old
    // answer must already count as expired.
    now += std::chrono::milliseconds(1);
    msgInfluxProcess("m", {Span({})}, workspace);
    EXPECT_EQ(second.Next(), line) << c.host;
    // The old listener must get nothing, so the line has moved rather than being sent to both
    // addresses.
    EXPECT_EQ(Received(), std::vector<std::string>{}) << c.host;
  }
}

// Three points are sent, one from the example and two with the long message, each in a datagram of
// its own: 228 + 2 * 645 = 1518 bytes. Refused points count under their reason and add nothing to
// points, datagrams or bytes.
TEST_F(InfluxPointsTest, MetricCellsCountWhatEachMessageDid) {
  // The decode error and both refusals print to stdout; the capture keeps that out of the test
  // output, and the text is dropped because other tests check it.
  CaptureStdout();
  MsgProcess(kExampleMessage, workspace_);  // one point, one datagram of 228 bytes
  MsgProcess("not json", workspace_);       // a decode error
  const std::string message(65400, 'a');
  // With the service "svc" the fixed key parts are 33 bytes. A path of 200 gives a key of 65633,
  // over the key limit; a path of 80 gives 65513, which passes, but a line of 65523 bytes, over
  // the datagram limit.
  msgInfluxProcess(message,
                   {Span({.name = std::string(200, 'p')}), Span({.name = std::string(80, 'p')})},
                   workspace_);                                      // key too long, line too long
  msgInfluxProcess(kLongMessage, {Span({}), Span({})}, workspace_);  // two datagrams of 645
  (void)GetCapturedStdout();
  platform::metrics::Exposition out;
  metrics_.Collect(out);
  EXPECT_EQ(out.text(),
            "# HELP mirabelt_kafka_decode_errors_total Kafka messages whose value did not decode "
            "cleanly as a span list.\n"
            "# TYPE mirabelt_kafka_decode_errors_total counter\n"
            "mirabelt_kafka_decode_errors_total 1\n"
            "# HELP mirabelt_points_sent_total api_info points written to InfluxDB.\n"
            "# TYPE mirabelt_points_sent_total counter\n"
            "mirabelt_points_sent_total 3\n"
            "# HELP mirabelt_points_refused_total api_info points skipped because they cannot be "
            "sent at all.\n"
            "# TYPE mirabelt_points_refused_total counter\n"
            "mirabelt_points_refused_total{reason=\"key_too_long\"} 1\n"
            "mirabelt_points_refused_total{reason=\"line_too_long\"} 1\n"
            "# HELP mirabelt_udp_datagrams_sent_total UDP datagrams handed to the kernel for "
            "InfluxDB.\n"
            "# TYPE mirabelt_udp_datagrams_sent_total counter\n"
            "mirabelt_udp_datagrams_sent_total 3\n"
            "# HELP mirabelt_udp_bytes_sent_total Payload bytes of the UDP datagrams handed to "
            "the kernel for InfluxDB.\n"
            "# TYPE mirabelt_udp_bytes_sent_total counter\n"
            "mirabelt_udp_bytes_sent_total 1518\n");
  // Partitions are summed.
  IngestCells& other = metrics_.ForPartition(7);
  // Added directly to the cell, without sending: the 3 points of partition 0 and these 2 must show
  // as a single total of 5.
  other.points_sent.Add(2);
  // A separate exposition, so the search sees only text collected after the addition.
  platform::metrics::Exposition again;
  metrics_.Collect(again);
  EXPECT_NE(again.text().find("mirabelt_points_sent_total 5\n"), std::string::npos);
}

}  // namespace
}  // namespace service
