#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "influx_fixture.hpp"
#include "service/msg_process.hpp"

namespace service {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Longer than a datagram's 512 bytes, so that every line travels alone.
const std::string kLongMessage(600, 'x');

std::string ApiInfoLine(std::string_view other, std::string_view tags, int64_t value) {
  return "api_info,other=" + std::string(other) + std::string(tags) +
         " value=" + std::to_string(value) + "i";
}

using InfluxPointsTest = InfluxListenerTest;

TEST_F(InfluxPointsTest, OnlyTheServerSpansAtTheHeadAreWrittenOnceEach) {
  struct Case {
    std::vector<std::string_view> kinds;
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
  const std::vector<std::string> paths = {"p1", "p2", "p3", "p4"};
  for (const Case& c : cases) {
    std::vector<TraceMsg> spans;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      spans.push_back(Span({.kind = c.kinds[i], .name = paths[i], .duration = int64_t(i + 1)}));
    }
    msgInfluxProcess(kLongMessage, spans);
    std::vector<std::string> expected;
    for (int span : c.datagrams) {
      expected.push_back(
          ApiInfoLine(kLongMessage, ",path=p" + std::to_string(span) + ",sysName=svc", span) +
          "\n");
    }
    EXPECT_EQ(Received(), expected) << testing::PrintToString(c.kinds);
  }
}

TEST_F(InfluxPointsTest, ShortLinesOfOneMessageStillTravelOneAWrite) {
  // Lines of 46 bytes would share a datagram within one write; each point is a write of its own.
  std::vector<TraceMsg> spans(3, Span({.name = "op"}));
  msgInfluxProcess("m", spans);
  const std::string line = "api_info,other=m,path=op,sysName=svc value=1i\n";
  EXPECT_EQ(Received(), (std::vector<std::string>{line, line, line}));
}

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
    SpanFields fields = c.span;
    fields.service = "svc";
    fields.duration = 42;
    msgInfluxProcess("m", {Span(fields)});
    EXPECT_EQ(Received(),
              std::vector<std::string>{ApiInfoLine("m", c.tags + ",sysName=svc", 42) + "\n"})
        << "name '" << c.span.name << "'";
  }
}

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
    msgInfluxProcess("m", {Span(c.span)});
    EXPECT_EQ(Received(), std::vector<std::string>{c.line + "\n"});
  }
}

constexpr std::string_view kExampleMessage =
    R"([{"kind":"SERVER","name":"get","duration":1520,"localEndpoint":{"serviceName":"order-service"},"tags":{"http.method":"GET","http.path":"/api/orders"}}])";
constexpr std::string_view kExampleDatagram =
    R"(api_info,other=[{"kind":"SERVER"\,"name":"get"\,"duration":1520\,"localEndpoint":{"serviceName":"order-service"}\,"tags":{"http.method":"GET"\,"http.path":"/api/orders"}}],path=GET\ /api/orders,sysName=order-service value=1520i)"
    "\n";

TEST_F(InfluxPointsTest, WorkedExample) {
  msgInfluxProcess(kExampleMessage, {Span({.name = "get",
                                           .service = "order-service",
                                           .duration = 1520,
                                           .method = "GET",
                                           .path = "/api/orders"})});
  std::vector<std::string> got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], kExampleDatagram);
  EXPECT_EQ(got[0].size(), 228u);
}

TEST_F(InfluxPointsTest, MsgProcessDecodesAndWrites) {
  CaptureStdout();
  MsgProcess(kExampleMessage);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(Received(), std::vector<std::string>{std::string(kExampleDatagram)});
}

TEST_F(InfluxPointsTest, UndecodableMessagesSendNothing) {
  const char* messages[] = {
      "",
      "not json",
      R"({"kind":"SERVER","name":"get"})",
      R"([{"kind":"SERVER"}] trailing)",
      R"([{"kind":"SERVER"},)",
  };
  for (const char* msg : messages) {
    CaptureStdout();
    MsgProcess(msg);
    std::string printed = GetCapturedStdout();
    EXPECT_FALSE(printed.empty()) << msg;
    EXPECT_EQ(printed.back(), '\n') << msg;
    EXPECT_EQ(Received(), std::vector<std::string>{}) << msg;
  }
}

TEST_F(InfluxPointsTest, RefusedPointsArePrintedAndSkipped) {
  // "api_info,other=" + message + ",path=" + path + ",sysName=s": 31 bytes around the two.
  const std::string message(65400, 'a');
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
    const std::vector<TraceMsg> spans = {
        Span({.name = "q", .service = "s"}),
        Span({.name = long_path, .service = "s"}),
        Span({.name = "r", .service = "s"}),
    };
    CaptureStdout();
    msgInfluxProcess(message, spans);
    EXPECT_EQ(GetCapturedStdout(), c.printed);
    // The refused span is skipped; the later one is still written.
    const std::string q = ApiInfoLine(message, ",path=q,sysName=s", 1) + "\n";
    const std::string r = ApiInfoLine(message, ",path=r,sysName=s", 1) + "\n";
    EXPECT_EQ(Received(), (std::vector<std::string>{q, r}));
  }
  // The service goes on with the next message.
  msgInfluxProcess("m", {Span({})});
  EXPECT_EQ(Received(),
            std::vector<std::string>{"api_info,other=m,path=op,sysName=svc value=1i\n"});
}

TEST_F(InfluxPointsTest, MessageTextIsCarriedByteForByte) {
  const std::string message =
      "[{\"kind\":\"SERVER\",\"name\":\"\xE4\xB8\xAD\xE6\x96\x87 "
      "a=b\",\"x\":\"\\\"q\\\"\\n\t\"}]\r\n";
  msgInfluxProcess(message, {Span({.name = "n"})});
  EXPECT_EQ(Received(),
            std::vector<std::string>{
                "api_info,other=[{\"kind\":\"SERVER\"\\,\"name\":\"\xE4\xB8\xAD\xE6\x96\x87\\ "
                "a\\=b\"\\,\"x\":\"\\\"q\\\"\\n\t\"}]\r\n,path=n,sysName=svc value=1i\n"});
}

TEST(InfluxPointsIpv6, ListenerNamedByAnIpv6Literal) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  conf::Settings settings;
  settings.influx_server = "[::1]:" + std::to_string(ntohs(addr.sin6_port));
  conf::Install(settings);
  msgInfluxProcess("m", {Span({})});
  char buf[512];
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "api_info,other=m,path=op,sysName=svc value=1i\n");
}

}  // namespace
}  // namespace service
