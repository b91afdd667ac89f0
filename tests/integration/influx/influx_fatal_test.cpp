#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "dns_peer.hpp"
#include "refusing_udp_port.hpp"
#include "support.hpp"

namespace {

using testing_support::Process;

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// The driver, looking names up in a hosts file and a DNS peer of the test's own.
class InfluxDriverTest : public ::testing::Test {
 protected:
  InfluxDriverTest() {
    std::ofstream(dir_.path() / "hosts") << "127.0.0.1 localhost\n::1 localhost\n";
    std::ofstream(dir_.path() / "resolv.conf") << "options timeout:2 attempts:1\n";
  }

  Process Run(const std::string& influx_server) {
    return Process({.argv = {INFLUX_DRIVER, (dir_.path() / "hosts").string(),
                             (dir_.path() / "resolv.conf").string(), dns_.server()},
                    .env_set = {{"MIRABELT_INFLUX_SERVER", influx_server}}});
  }

  testing_support::TempDir dir_;
  testing_support::DnsPeer dns_;
};

TEST_F(InfluxDriverTest, ExitsWithStatusOneAndTheErrorOnStandardError) {
  testing_support::RefusingUdpPort refusing;
  const std::string refusing_port = std::to_string(refusing.port());
  struct Case {
    std::string name;
    std::string influx_server;
    std::string stderr_pattern;  // whole standard error, after the logger's time stamp
  };
  const Case cases[] = {
      // The first write's datagram is refused by the port; the second write learns of it.
      {"refusing port", refusing.address(),
       R"(write udp 127\.0\.0\.1:\d+->127\.0\.0\.1:)" + refusing_port +
           R"(: write: connection refused\n)"},
      // Refused by the settings check at start.
      {"unknown service name", "localhost:no-such-service",
       R"(MIRABELT_INFLUX_SERVER: want host:port, got "localhost:no-such-service" \(unknown service name "no-such-service"\)
)"},
      {"no port", "localhost",
       R"(MIRABELT_INFLUX_SERVER: want host:port, got "localhost" \(missing port in address\)
)"},
      {"port 0", "localhost:0",
       R"(MIRABELT_INFLUX_SERVER: want host:port, got "localhost:0" \(port "0" out of range 1 to 65535\)
)"},
      // Looked up when the message is processed.
      {"name without an address (NXDOMAIN)", "no-such-host.test:8086",
       R"(dial udp no-such-host\.test:8086: lookup no-such-host\.test: Domain name not found
)"},
  };
  for (const Case& c : cases) {
    Process driver = Run(c.influx_server);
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

TEST_F(InfluxDriverTest, ReachableListenerGetsOneLinePerPointAndTheDriverGoesOn) {
  testing_support::UdpReceiver receiver;
  const std::string port = std::to_string(receiver.port());
  dns_.Set("influx.test", {{"127.0.0.1", 60}});
  // By address, by a hosts-file name (IPv4 preferred) and by a DNS name.
  for (const std::string& server :
       {receiver.address(), "localhost:" + port, "influx.test:" + port}) {
    Process driver = Run(server);
    EXPECT_EQ(driver.Wait(), 0) << server;
    EXPECT_EQ(driver.Stdout(), "processed\n") << server;
    EXPECT_EQ(driver.Stderr(), "") << server;
    // Everything sent has arrived once a marker sent afterwards has.
    SendMarker(receiver.port());
    std::vector<std::string> got = receiver.WaitFor(3);
    receiver.Clear();
    ASSERT_EQ(got.size(), 3u) << server;
    EXPECT_NE(got[0].find(",path=GET\\ /api/orders,sysName=order-service value=1520i\n"),
              std::string::npos);
    EXPECT_NE(got[1].find(",path=order.list,sysName=order-service value=830i\n"),
              std::string::npos);
    EXPECT_EQ(got[2], "--marker--");
  }
}

// A DNS server that has gone silent: the fatal line comes once the configuration's time-out
// has passed for each server in each attempt (here 1 s x 2 attempts x 1 server), as it would
// with the C library's resolver, not after c-ares's own 75 s.
TEST_F(InfluxDriverTest, ASilentDnsServerEndsTheDriverAfterTheConfiguredWait) {
  std::ofstream(dir_.path() / "resolv.conf") << "options timeout:1 attempts:2\n";
  dns_.Silence();
  const auto start = std::chrono::steady_clock::now();
  Process driver = Run("silent.test:8086");
  EXPECT_EQ(driver.Wait(), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(std::regex_match(
      driver.Stderr(),
      std::regex(kStamp +
                 R"(dial udp silent\.test:8086: lookup silent\.test: Timeout while contacting )"
                 R"(DNS servers\n)")))
      << driver.Stderr();
  EXPECT_LE(took, std::chrono::milliseconds(2000 + 1000));
  EXPECT_EQ(dns_.Questions(), 4u);  // A and AAAA, twice
}

}  // namespace
