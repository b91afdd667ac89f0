#include "platform/dns/resolver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dns_peer.hpp"
#include "support.hpp"

namespace platform::dns {
namespace {

using namespace std::chrono_literals;
using testing_support::DnsPeer;

// "ip:port" or "[ip]:port" of a resolved address.
std::string Text(const Address& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// A resolver on a hosts file and a resolver configuration of its own, asking only the scripted
// DNS peer, on a clock the test moves.
class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    WriteHosts("127.0.0.1 localhost\n");
    std::ofstream(dir_.path() / "resolv.conf") << "options timeout:2 attempts:1\n";
  }

  Resolver Make(std::chrono::milliseconds hosts_check_interval = 0ms) {
    return Resolver({.hosts_file = (dir_.path() / "hosts").string(),
                     .resolv_conf = (dir_.path() / "resolv.conf").string(),
                     .servers = {dns_.server()},
                     .hosts_check_interval = hosts_check_interval,
                     .now = [this] { return now_; }});
  }

  // Rewrites the hosts file; a new inode each time, so the change shows whatever the clock.
  void WriteHosts(const std::string& text) {
    const auto tmp = dir_.path() / "hosts.new";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, dir_.path() / "hosts");
  }

  std::string Resolve(Resolver& resolver, const std::string& host, uint16_t port = 8089) {
    Result<Address> got = resolver.Resolve({host, port});
    return got ? Text(*got) : "error: " + got.error().text;
  }

  testing_support::TempDir dir_;
  DnsPeer dns_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(ResolverTest, NumericAddressesAndTheEmptyHost) {
  // Names that look like addresses in DNS and the hosts file must not be taken from there.
  WriteHosts("10.9.9.9 127.0.0.1 ::1\n");
  dns_.Set("127.1", {{"10.9.9.9"}});
  struct Case {
    const char* host;
    const char* address;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8089"}, {"127.1", "127.0.0.1:8089"},
      {"::1", "[::1]:8089"},           {"::ffff:10.1.2.3", "[::ffff:10.1.2.3]:8089"},
      {"", "127.0.0.1:8089"},
  };
  Resolver resolver = Make();
  for (const Case& c : cases) EXPECT_EQ(Resolve(resolver, c.host), c.address) << c.host;
}

TEST_F(ResolverTest, HostsFileNamesComeBeforeDnsAndPreferIpv4) {
  WriteHosts(
      "::1 v6-first\n"
      "127.0.0.3 v6-first\n"
      "127.0.0.4 v6-first\n"
      "::1 only-v6\n"
      "127.0.0.5 Mixed-Case\n");
  dns_.Set("v6-first", {{"10.9.9.9"}});
  Resolver resolver = Make();
  EXPECT_EQ(Resolve(resolver, "v6-first"), "127.0.0.3:8089");
  EXPECT_EQ(Resolve(resolver, "only-v6", 53), "[::1]:53");
  EXPECT_EQ(Resolve(resolver, "mixed-case"), "127.0.0.5:8089");
  EXPECT_EQ(Resolve(resolver, "nodots"), "error: lookup nodots: Domain name not found");
  // localhost is never asked of DNS, in the file or not.
  dns_.Set("localhost", {{"10.9.9.9"}});
  EXPECT_EQ(Resolve(resolver, "localhost"), "127.0.0.1:8089");
}

TEST_F(ResolverTest, AChangedHostsFileIsFollowedOnceItIsCheckedAgain) {
  WriteHosts("127.0.0.3 svc\n");
  Resolver resolver = Make(1000ms);
  EXPECT_EQ(Resolve(resolver, "svc"), "127.0.0.3:8089");
  WriteHosts("127.0.0.4 svc\n");
  now_ += 999ms;
  EXPECT_EQ(Resolve(resolver, "svc"), "127.0.0.3:8089");  // not checked yet
  now_ += 1ms;
  EXPECT_EQ(Resolve(resolver, "svc"), "127.0.0.4:8089");
  // A name that leaves the file goes to DNS.
  WriteHosts("127.0.0.1 localhost\n");
  dns_.Set("svc", {{"127.0.0.9"}});
  now_ += 1000ms;
  EXPECT_EQ(Resolve(resolver, "svc"), "127.0.0.9:8089");
  // A name that joins the file wins over the DNS answer still in its TTL.
  WriteHosts("127.0.0.6 svc\n");
  now_ += 1000ms;
  EXPECT_EQ(Resolve(resolver, "svc"), "127.0.0.6:8089");
}

TEST_F(ResolverTest, AMissingHostsFileLeavesEveryNameToDns) {
  std::filesystem::remove(dir_.path() / "hosts");
  dns_.Set("svc.test", {{"127.0.0.7"}});
  Resolver resolver = Make();
  EXPECT_EQ(Resolve(resolver, "svc.test"), "127.0.0.7:8089");
}

TEST_F(ResolverTest, ADnsAnswerIsReusedForItsTtlAndAChangeFollowedAfterIt) {
  dns_.Set("svc.test", {{"127.0.0.5", 30}});
  Resolver resolver = Make();
  EXPECT_EQ(Resolve(resolver, "svc.test"), "127.0.0.5:8089");
  dns_.Set("svc.test", {{"127.0.0.6", 30}});
  now_ += 29s;
  EXPECT_EQ(Resolve(resolver, "svc.test"), "127.0.0.5:8089");
  EXPECT_EQ(Resolve(resolver, "SVC.test", 9000), "127.0.0.5:9000") << "names compare in any case";
  now_ += 1s;
  EXPECT_EQ(Resolve(resolver, "svc.test"), "127.0.0.6:8089");
}

TEST_F(ResolverTest, TtlsAndAddressChoice) {
  struct Case {
    const char* name;
    std::vector<DnsPeer::Record> first;
    const char* first_address;
    std::vector<DnsPeer::Record> second;  // the answer from `after` on
    const char* second_address;
    std::chrono::seconds after;
  };
  const Case cases[] = {
      {"zero.test", {{"127.0.0.5", 0}}, "127.0.0.5:8089", {{"127.0.0.6", 0}}, "127.0.0.6:8089", 0s},
      {"v4-over-v6.test",
       {{"::1", 60}, {"127.0.0.5", 60}},
       "127.0.0.5:8089",
       {{"::1", 60}, {"127.0.0.6", 60}},
       "127.0.0.6:8089",
       60s},
      {"v6-only.test", {{"::1", 10}}, "[::1]:8089", {{"::2", 10}}, "[::2]:8089", 10s},
      {"v6-then-v4.test", {{"::1", 10}}, "[::1]:8089", {{"127.0.0.6", 10}}, "127.0.0.6:8089", 10s},
  };
  for (const Case& c : cases) {
    dns_.Set(c.name, c.first);
    Resolver resolver = Make();
    EXPECT_EQ(Resolve(resolver, c.name), c.first_address) << c.name;
    dns_.Set(c.name, c.second);
    now_ += c.after;
    EXPECT_EQ(Resolve(resolver, c.name), c.second_address) << c.name;
  }
}

TEST_F(ResolverTest, ACnameChainLivesAsLongAsItsShortestTtl) {
  dns_.Set("target.test", {{"127.0.0.5", 600}});
  dns_.Alias("alias.test", "target.test", 5);
  Resolver resolver = Make();
  EXPECT_EQ(Resolve(resolver, "alias.test"), "127.0.0.5:8089");
  dns_.Set("target.test", {{"127.0.0.6", 600}});
  now_ += 4s;
  EXPECT_EQ(Resolve(resolver, "alias.test"), "127.0.0.5:8089");
  now_ += 1s;
  EXPECT_EQ(Resolve(resolver, "alias.test"), "127.0.0.6:8089");
}

TEST_F(ResolverTest, ANameThatDoesNotResolveIsAnErrorEachTime) {
  Resolver resolver = Make();
  const std::string nxdomain = "error: lookup nx.test: Domain name not found";
  EXPECT_EQ(Resolve(resolver, "nx.test"), nxdomain);
  EXPECT_EQ(Resolve(resolver, "nx.test"), nxdomain);
  // A name that resolved, then vanished: an error once its TTL is over.
  dns_.Set("gone.test", {{"127.0.0.5", 5}});
  EXPECT_EQ(Resolve(resolver, "gone.test"), "127.0.0.5:8089");
  dns_.Remove("gone.test");
  now_ += 5s;
  EXPECT_EQ(Resolve(resolver, "gone.test"), "error: lookup gone.test: Domain name not found");
  // Failures are not cached: the name comes back as soon as DNS has it again.
  dns_.Set("gone.test", {{"127.0.0.6", 5}});
  EXPECT_EQ(Resolve(resolver, "gone.test"), "127.0.0.6:8089");
}

TEST_F(ResolverTest, AChangedResolverConfigurationIsReadBeforeTheNextQuestion) {
  // A name without a dot is tried under the search domains first.
  dns_.Set("svc.a.test", {{"127.0.0.5", 0}});
  dns_.Set("svc.b.test", {{"127.0.0.6", 0}});
  auto search = [&](const std::string& domain) {
    const auto tmp = dir_.path() / "resolv.conf.new";
    std::ofstream(tmp) << "search " << domain << "\noptions timeout:2 attempts:1\n";
    std::filesystem::rename(tmp, dir_.path() / "resolv.conf");
  };
  search("a.test");
  Resolver resolver = Make();
  EXPECT_EQ(Resolve(resolver, "svc"), "127.0.0.5:8089");
  search("b.test");
  EXPECT_EQ(Resolve(resolver, "svc"), "127.0.0.6:8089");
}

// Servers that never answer: the lookup fails once every server has had `timeout` in each of
// `attempts` rounds, as with glibc, and not after c-ares's own doubling time-outs.
TEST(ResolverWaitTest, SilentServersFailTheLookupAfterTimeoutTimesAttemptsTimesServers) {
  struct Case {
    std::string options;
    int servers;
    int attempts;  // what the options say, for the count of questions
  };
  const Case cases[] = {
      {"options timeout:1 attempts:2\n", 1, 2},
      {"options timeout:1 attempts:1\n", 2, 1},
      {"options timeout:1 attempts:1 rotate\n", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + std::to_string(c.servers) + " servers");
    testing_support::TempDir dir;
    std::ofstream(dir.path() / "hosts") << "127.0.0.1 localhost\n";
    std::ofstream(dir.path() / "resolv.conf") << c.options;
    std::vector<std::unique_ptr<DnsPeer>> peers;
    std::vector<std::string> servers;
    for (int i = 0; i < c.servers; ++i) {
      peers.push_back(std::make_unique<DnsPeer>());
      peers.back()->Silence();
      servers.push_back(peers.back()->server());
    }
    Resolver resolver({.hosts_file = (dir.path() / "hosts").string(),
                       .resolv_conf = (dir.path() / "resolv.conf").string(),
                       .servers = servers});
    const auto start = std::chrono::steady_clock::now();
    Result<Address> got = resolver.Resolve({"influx.test", 8089});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "lookup influx.test: Timeout while contacting DNS servers");
    const auto bound = std::chrono::seconds(c.attempts * c.servers);
    EXPECT_LE(took, bound + 700ms);
    EXPECT_GE(took, bound - 100ms);
    // Every server was asked A and AAAA in every round.
    for (const auto& peer : peers) EXPECT_EQ(peer->Questions(), 2u * c.attempts);
  }
}

}  // namespace
}  // namespace platform::dns
