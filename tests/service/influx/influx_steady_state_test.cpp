// A partition's task reaches a steady state in which a message costs no allocation: the span
// list, the point batch, the escaped message text, the resolver's answer and the client's
// write buffers are the workspace's, reused. Counted by a global operator new (counting_new.cpp)
// on the test's own thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "counting_new.hpp"
#include "dns_peer.hpp"
#include "influx_fixture.hpp"
#include "service/msg_process.hpp"

namespace service {
namespace {

// Two SERVER spans and a CLIENT span, with tags and endpoints as tracers send them.
constexpr std::string_view kMessage =
    R"([{"traceId":"5af7183fb1d4cf5f","id":"6b221d5bc9e6496c","kind":"SERVER","name":"get",)"
    R"("timestamp":1556604172355737,"duration":1520,"localEndpoint":{"serviceName":"order-service",)"
    R"("ipv4":"10.0.0.7"},"tags":{"http.method":"GET","http.path":"/api/orders"}},)"
    R"({"traceId":"5af7183fb1d4cf5f","id":"7c331e6cdaf7507d","parentId":"6b221d5bc9e6496c",)"
    R"("kind":"SERVER","name":"order.list","duration":830,)"
    R"("localEndpoint":{"serviceName":"order-service"}},)"
    R"({"traceId":"5af7183fb1d4cf5f","id":"8d442f7debf8618e","kind":"CLIENT","name":"get"}])";

using InfluxSteadyStateTest = InfluxListenerTest;

TEST_F(InfluxSteadyStateTest, MessagesAfterTheFirstAllocateNothing) {
  testing_support::TempDir dir;
  testing_support::DnsPeer dns;
  dns.Set("influx.test", {{"127.0.0.1", 3600}});
  std::ofstream(dir.path() / "hosts") << "127.0.0.1 influx-host\n";
  std::ofstream(dir.path() / "resolv.conf") << "options timeout:2 attempts:1\n";
  const MsgWorkspace::Options options{.resolver = {
                                          .hosts_file = (dir.path() / "hosts").string(),
                                          .resolv_conf = (dir.path() / "resolv.conf").string(),
                                          .servers = {dns.server()},
                                          // The file is looked at for every message.
                                          .hosts_check_interval = std::chrono::milliseconds(0),
                                      }};
  const std::string port = std::to_string(receiver_.port());
  const std::vector<std::vector<std::string>> path_tag_lists = {
      {}, {"http.path", "http.route", "url.path", "http.target"}};
  for (const std::vector<std::string>& path_tags : path_tag_lists) {
    for (const char* host : {"127.0.0.1", "influx-host", "influx.test"}) {
      conf::Settings settings = InfluxAt(host + (":" + port));
      settings.path_tags = path_tags;
      IngestMetrics metrics;
      MsgWorkspace workspace(settings, metrics.ForPartition(0), options);
      for (int i = 0; i < 3; ++i) MsgProcess(kMessage, workspace);
      const uint64_t before = testing_support::ThreadAllocations();
      for (int i = 0; i < 20; ++i) MsgProcess(kMessage, workspace);
      EXPECT_EQ(testing_support::ThreadAllocations() - before, 0u)
          << host << ", " << path_tags.size() << " path tags";
      EXPECT_EQ(Received().size(), 46u) << host;
    }
  }
}

}  // namespace
}  // namespace service
