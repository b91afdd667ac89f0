// The real mirabelt binary's HTTP listener against many idle clients: a fresh request is still
// answered while they stay open, and under a low descriptor limit the idle clients cannot take
// the descriptors that span ingestion (Kafka mock cluster in, loopback UDP receiver out) needs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mock_cluster.hpp"
#include "platform/base/fd_limit.hpp"
#include "platform/base/unique_fd.hpp"
#include "support.hpp"

namespace {

using platform::base::UniqueFd;
using testing_support::Process;
using namespace std::chrono_literals;

constexpr int kWaitMs = 30000;  // upper bound for any single wait; tests never sleep for it
constexpr char kTopic[] = "traces";

UniqueFd Connect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The status line of the answer to `request` on `fd`; empty when the connection ends first.
std::string StatusLine(int fd, std::string_view request) {
  if (!SendAll(fd, request)) return "";
  std::string got;
  while (got.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return "";
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    got.append(chunk, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

// Waits until the service, started on port 0, listens, and returns its port (0 if it never
// does).
int WaitForListener(Process& service) {
  const std::vector<int> ports = testing_support::WaitForListeningPorts(service);
  return ports.empty() ? 0 : ports.front();
}

// `count` connections that connect and say nothing.
std::vector<UniqueFd> IdleClients(int port, size_t count) {
  std::vector<UniqueFd> idle;
  idle.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    idle.push_back(Connect(port));
    if (!idle.back().valid()) break;
  }
  return idle;
}

std::string SpanMessage(const std::string& service) {
  return R"([{"traceId":"a1","id":"b2","kind":"SERVER","name":"op","duration":5,)"
         R"("localEndpoint":{"serviceName":")" +
         service + R"("}}])";
}

bool HasDatagramFor(const testing_support::UdpReceiver& udp, const std::string& service) {
  for (const auto& d : udp.Datagrams()) {
    if (d.find(",sysName=" + service + " ") != std::string::npos) return true;
  }
  return false;
}

struct Binary {
  std::vector<std::string> prefix;  // e.g. prlimit around the binary
  std::string brokers;
  std::string influx;
};

// The service listening on a port of the kernel's choosing.
Process StartService(const Binary& binary, const testing_support::TempDir& dir) {
  std::vector<std::string> argv = binary.prefix;
  argv.push_back(testing_support::MirabeltBinary().string());
  argv.push_back("-port");
  argv.push_back("0");
  return Process(Process::Options{
      .argv = argv,
      .env_set = {{"MIRABELT_BROKERS", binary.brokers},
                  {"MIRABELT_KAFKA_TOPIC", kTopic},
                  {"MIRABELT_KAFKA_GROUP", "front-door-" + std::to_string(::getpid())},
                  {"MIRABELT_INFLUX_SERVER", binary.influx}},
      .cwd = dir.path(),
  });
}

TEST(HttpFrontDoor, IdleAndTricklingClientsDoNotKeepAFreshRequestWaiting) {
  // The server is a child with the same limit; this process holds the client ends. The service
  // keeps at least a third of its limit in connections (each may also run a handler that opens
  // two more), so this many idle ones are all kept.
  const uint64_t limit = platform::base::RaiseDescriptorLimit();
  const size_t idle_count = std::min<uint64_t>(10000, limit > 1024 ? (limit - 1024) / 3 : 0);
  ASSERT_GT(idle_count, 1000u) << "descriptor limit too low for this test: " << limit;

  testing_support::TempDir dir;
  testing_support::UdpReceiver udp;
  Process service = StartService({.brokers = "127.0.0.1:1", .influx = udp.address()}, dir);
  const int port = WaitForListener(service);
  ASSERT_NE(port, 0) << service.Stderr();

  std::vector<UniqueFd> idle = IdleClients(port, idle_count);
  ASSERT_EQ(idle.size(), idle_count);

  // One client sends its header a byte at a time; each answer to another client in between
  // shows that the server went on while that header was incomplete.
  UniqueFd trickling = Connect(port);
  ASSERT_TRUE(trickling.valid());
  const std::string header = "GET /duration/ HTTP/1.1\r\nHost: t\r\nX-Slow: ";
  size_t trickled = 0;
  const auto trickle = [&] { return SendAll(trickling.get(), header.substr(trickled++, 1)); };

  ASSERT_TRUE(trickle());
  UniqueFd fresh = Connect(port);
  EXPECT_EQ(StatusLine(fresh.get(), kGet), "HTTP/1.1 404 Not Found");
  ASSERT_TRUE(trickle());
  // The idle ones were not closed to make room: the oldest still gets answers.
  EXPECT_EQ(StatusLine(idle.front().get(), kGet), "HTTP/1.1 404 Not Found");
  ASSERT_TRUE(trickle());
  EXPECT_EQ(StatusLine(idle.back().get(), kGet), "HTTP/1.1 404 Not Found");
  // The trickling client is served too once its header is complete.
  EXPECT_EQ(StatusLine(trickling.get(), header.substr(trickled) + "1\r\n\r\n"),
            "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(service.Running());
}

TEST(HttpFrontDoor, IdleClientsUnderALowDescriptorLimitLeaveIngestionItsDescriptors) {
  constexpr size_t kIdle = 1100;
  constexpr int kMessages = 20;
  kafka_test::MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  testing_support::TempDir dir;
  testing_support::UdpReceiver udp;
  Process service = StartService({.prefix = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"},
                                  .brokers = cluster.bootstrap(),
                                  .influx = udp.address()},
                                 dir);
  const int port = WaitForListener(service);
  ASSERT_NE(port, 0) << service.Stderr();

  // A new group starts at the newest offset: probe until the consumer is in.
  bool joined = false;
  for (int round = 0; round < 80 && !joined && service.Running(); ++round) {
    const std::string probe = "probe-" + std::to_string(round);
    cluster.Produce(kTopic, 0, {SpanMessage(probe)});
    udp.WaitFor(udp.Datagrams().size() + 1, 500ms);
    joined = HasDatagramFor(udp, probe);
  }
  ASSERT_TRUE(joined) << service.Stdout() << service.Stderr();

  std::vector<UniqueFd> idle = IdleClients(port, kIdle);
  ASSERT_EQ(idle.size(), kIdle);
  UniqueFd fresh = Connect(port);  // answered: every idle one has been accepted or evicted
  ASSERT_EQ(StatusLine(fresh.get(), kGet), "HTTP/1.1 404 Not Found");

  for (int i = 0; i < kMessages; ++i) {
    cluster.Produce(kTopic, 0, {SpanMessage("after-" + std::to_string(i))});
  }
  const std::string last = "after-" + std::to_string(kMessages - 1);
  for (int round = 0; round < 60 && !HasDatagramFor(udp, last) && service.Running(); ++round) {
    udp.WaitFor(udp.Datagrams().size() + 1, 500ms);
  }
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_TRUE(HasDatagramFor(udp, "after-" + std::to_string(i))) << i;
  }
  EXPECT_TRUE(service.Running()) << service.Stdout() << service.Stderr();
  UniqueFd after = Connect(port);
  EXPECT_EQ(StatusLine(after.get(), kGet), "HTTP/1.1 404 Not Found");
}

}  // namespace
