#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <string_view>

#include "support.hpp"

namespace {

using testing_support::Process;

struct Case {
  std::string name;
  std::string influx_server;
  std::string stderr_pattern;  // whole standard error, after the logger's time stamp
};

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(InfluxFatal, ExitsWithStatusOneAndTheErrorOnStandardError) {
  const int closed = testing_support::FreeUdpPort();
  const std::string closed_port = std::to_string(closed);
  const Case cases[] = {
      // The first write's datagram is refused by the port; the second write learns of it.
      {"closed port", "127.0.0.1:" + closed_port,
       R"(write udp 127\.0\.0\.1:\d+->127\.0\.0\.1:)" + closed_port +
           R"(: write: connection refused\n)"},
      // Refused by the settings check at start.
      {"unknown service name", "localhost:no-such-service",
       R"(MIRABELT_INFLUX_SERVER: want host:port, got "localhost:no-such-service"\n)"},
      {"unknown host", "no-such-host.invalid:8086",
       R"(dial udp no-such-host\.invalid:8086: lookup no-such-host\.invalid: [^\n]+\n)"},
      {"no port", "localhost", R"(MIRABELT_INFLUX_SERVER: want host:port, got "localhost"\n)"},
  };
  for (const Case& c : cases) {
    Process driver(
        {.argv = {INFLUX_DRIVER}, .env_set = {{"MIRABELT_INFLUX_SERVER", c.influx_server}}});
    EXPECT_EQ(driver.Wait(), 1) << c.name;
    EXPECT_TRUE(std::regex_match(driver.Stderr(), std::regex(kStamp + c.stderr_pattern)))
        << c.name << ": " << driver.Stderr();
    EXPECT_EQ(driver.Stdout(), "") << c.name;
  }
}

// One datagram "--marker--" to the loopback port: loopback delivers in send order.
void SendMarker(int port) {
  constexpr std::string_view kMarker = "--marker--";
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, kMarker.data(), kMarker.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

TEST(InfluxFatal, ReachableListenerGetsOneLinePerPointAndTheDriverGoesOn) {
  testing_support::UdpReceiver receiver;
  Process driver(
      {.argv = {INFLUX_DRIVER}, .env_set = {{"MIRABELT_INFLUX_SERVER", receiver.address()}}});
  EXPECT_EQ(driver.Wait(), 0);
  EXPECT_EQ(driver.Stdout(), "processed\n");
  EXPECT_EQ(driver.Stderr(), "");
  // Everything sent has arrived once a marker sent afterwards has.
  SendMarker(receiver.port());
  std::vector<std::string> got = receiver.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find(",path=GET\\ /api/orders,sysName=order-service value=1520i\n"),
            std::string::npos);
  EXPECT_NE(got[1].find(",path=order.list,sysName=order-service value=830i\n"), std::string::npos);
  EXPECT_EQ(got[2], "--marker--");
}

}  // namespace
