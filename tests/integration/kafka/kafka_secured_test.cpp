// The consumer over TLS and over SASL, end to end: the real binary in a network namespace of
// the test's own, where each mock broker's advertised 127.0.0.1:PORT is a front that forwards
// through a Unix socket to a plain bridge in the test's namespace, which connects to the mock
// broker's real 127.0.0.1:PORT. The mock cluster itself speaks plaintext only and has no SASL:
// for TLS the front is stunnel, for SASL a small proxy of the test's own (sasl_proxy.py) that
// answers the login for PLAIN and SCRAM before it forwards, and for SASL_SSL the two in a row.
//
// Needs root (ip netns), and stunnel4 for TLS; skips, naming why, without them.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instance.hpp"
#include "mock_cluster.hpp"
#include "platform/base/split_list.hpp"
#include "support.hpp"

namespace {

using namespace kafka_test;
using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::Process;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::UdpReceiver;

constexpr char kIp[] = "/bin/ip";
constexpr char kStunnel[] = "/usr/bin/stunnel4";
constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kTopic[] = "traces";
constexpr int kPartitions = 2;
constexpr int kMessages = 50;  // per partition and phase

// A network namespace with its loopback up, deleted on destruction.
class NetNamespace {
 public:
  // Empty, with `why` set, when the namespace cannot be made.
  static std::optional<NetNamespace> Make(std::string* why) {
    if (::geteuid() != 0) {
      *why = "needs root to make a network namespace";
      return std::nullopt;
    }
    const std::string name = "mbk" + std::to_string(::getpid());
    if (RunCommand({kIp, "netns", "add", name}) != 0) {
      *why = "ip netns add " + name + " failed";
      return std::nullopt;
    }
    NetNamespace ns(name);
    if (RunCommand({kIp, "-n", name, "link", "set", "lo", "up"}) != 0) {
      *why = "cannot bring loopback up in " + name;
      return std::nullopt;
    }
    return ns;
  }
  NetNamespace(NetNamespace&& other) noexcept : name_(std::move(other.name_)) {
    other.name_.clear();
  }
  ~NetNamespace() {
    if (!name_.empty()) (void)RunCommand({kIp, "netns", "delete", name_});
  }

  // `argv` run inside the namespace.
  std::vector<std::string> Exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIp, "netns", "exec", name_});
    return argv;
  }

  // Runs `body` on this thread inside the namespace: sockets it makes stay there.
  void Within(const std::function<void()>& body) const {
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    body();
    ASSERT_EQ(::setns(own, CLONE_NEWNET), 0);
    ::close(target);
    ::close(own);
  }

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Two CAs and, for 127.0.0.1, a server certificate signed by each.
struct Certificates {
  explicit Certificates(const std::filesystem::path& dir) : dir(dir) {
    std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
    ok = MakeCa("a") && MakeCa("b") && MakeServer("a") && MakeServer("b") && MakeClient();
  }
  std::string Ca(const std::string& ca) const { return (dir / ("ca-" + ca + ".pem")).string(); }
  std::string Cert(const std::string& ca) const {
    return (dir / ("server-" + ca + ".pem")).string();
  }
  std::string Key() const { return (dir / "server.key").string(); }

  bool MakeCa(const std::string& ca) {
    return RunCommand({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                       "/CN=mirabelt test CA " + ca, "-keyout",
                       (dir / ("ca-" + ca + ".key")).string(), "-out", Ca(ca)}) == 0;
  }
  // A client certificate (CN mirabelt) signed by CA "a", with its key.
  std::string ClientCert() const { return (dir / "client.pem").string(); }
  std::string ClientKey() const { return (dir / "client.key").string(); }
  bool MakeClient() {
    const std::string csr = (dir / "client.csr").string();
    return RunCommand({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-subj", "/CN=mirabelt", "-keyout", ClientKey(), "-out", csr}) ==
               0 &&
           RunCommand({kOpenssl, "x509", "-req", "-in", csr, "-CA", Ca("a"), "-CAkey",
                       (dir / "ca-a.key").string(), "-CAcreateserial", "-days", "2", "-out",
                       ClientCert()}) == 0;
  }
  bool MakeServer(const std::string& ca) {
    const std::string csr = (dir / "server.csr").string();
    if (!std::filesystem::exists(Key()) &&
        RunCommand({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", Key(), "-out", csr}) != 0) {
      return false;
    }
    return RunCommand({kOpenssl, "x509", "-req", "-in", csr, "-CA", Ca(ca), "-CAkey",
                       (dir / ("ca-" + ca + ".key")).string(), "-CAcreateserial", "-days", "2",
                       "-extfile", (dir / "san.ext").string(), "-out", Cert(ca)}) == 0;
  }

  std::filesystem::path dir;
  bool ok = false;
};

std::string RigFile(const std::string& name) {
  return (testing_support::SourceDir() / "tests" / "integration" / "kafka" / name).string();
}

std::vector<int> BrokerPorts(const std::string& bootstrap) {
  std::vector<int> ports;
  for (const std::string& broker : platform::base::SplitList(bootstrap)) {
    ports.push_back(std::stoi(broker.substr(broker.rfind(':') + 1)));
  }
  return ports;
}

// The Unix socket in front of a broker's bridge ("broker"), or of another stage of the rig.
std::string SocketPath(const TempDir& dir, int port, const std::string& stage = "broker") {
  return (dir.path() / (stage + "-" + std::to_string(port) + ".sock")).string();
}

// The plain bridge in the test's namespace: each broker's Unix socket to its real port.
std::vector<std::string> BridgeArgv(const TempDir& dir, const std::vector<int>& ports) {
  std::vector<std::string> argv{kPython, RigFile("unix_bridge.py")};
  for (int port : ports) {
    argv.push_back(SocketPath(dir, port) + "=127.0.0.1:" + std::to_string(port));
  }
  return argv;
}

// stunnel in the namespace: TLS with `cert` on each 127.0.0.1:PORT, to PORT's Unix socket.
// With `client_ca`, the client must show a certificate that it signed (mutual TLS). Forwards to
// the sockets of `stage`.
std::unique_ptr<Process> StartStunnel(const NetNamespace& ns, const TempDir& dir,
                                      const std::vector<int>& ports, const std::string& cert,
                                      const std::string& key, const std::string& client_ca = {},
                                      const std::string& stage = "broker") {
  const std::filesystem::path config = dir.path() / "stunnel.conf";
  {
    std::ofstream out(config);
    out << "foreground = yes\npid =\ndebug = 5\n";
    for (int port : ports) {
      out << "[broker" << port << "]\naccept = 127.0.0.1:" << port
          << "\nconnect = " << SocketPath(dir, port, stage) << "\ncert = " << cert
          << "\nkey = " << key << "\n";
      if (!client_ca.empty()) out << "verifyChain = yes\nCAfile = " << client_ca << "\n";
    }
  }
  auto stunnel =
      std::make_unique<Process>(Process::Options{.argv = ns.Exec({kStunnel, config.string()})});
  bool listening = false;
  ns.Within([&] {
    listening = true;
    for (int port : ports) listening = listening && testing_support::WaitForTcpPort(port, 10s);
  });
  if (!listening) return nullptr;
  return stunnel;
}

// The binary in the namespace, with MIRABELT_KAFKA_CONFIG naming `properties`.
std::unique_ptr<Process> StartService(const NetNamespace& ns, const TempDir& cwd,
                                      const std::string& bootstrap, const std::string& group,
                                      const UdpReceiver& udp, const std::string& properties) {
  return std::make_unique<Process>(Process::Options{
      .argv = ns.Exec({testing_support::MirabeltBinary().string(), "-port", "0"}),
      .env_set = {{"MIRABELT_BROKERS", bootstrap},
                  {"MIRABELT_KAFKA_TOPIC", kTopic},
                  {"MIRABELT_KAFKA_GROUP", group},
                  {"MIRABELT_INFLUX_SERVER", udp.address()},
                  {"MIRABELT_ADMIN_ADDR", "127.0.0.1:0"},
                  {"MIRABELT_KAFKA_CONFIG", properties}},
      .cwd = cwd.path(),
  });
}

// GET of the admin listener inside the namespace: the status code, a line end, the body.
std::string Get(const NetNamespace& ns, Process& service, const std::string& path) {
  if (!service.WaitForStderr(" admin listener on ", 20s)) return "no admin listener";
  const std::string err = service.Stderr();
  const size_t at = err.find("(port ", err.find(" admin listener on "));
  const std::string port = err.substr(at + 6, err.find(')', at) - at - 6);
  Process curl({.argv = ns.Exec({kCurl, "-s", "-w", "\n%{http_code}", "--max-time", "10",
                                 "http://127.0.0.1:" + port + path})});
  if (curl.Wait(15s) != 0) return "curl failed";
  const std::string out = curl.Stdout();
  const size_t cut = out.rfind('\n');
  return out.substr(cut + 1) + "\n" + out.substr(0, cut);
}

std::string WriteProperties(const TempDir& dir, const std::string& name, const std::string& ca) {
  const std::string path = (dir.path() / name).string();
  std::ofstream(path) << "security.protocol=ssl\nssl.ca.location=" << ca
                      << "\n# Reconnect soon after the broker's certificate is mended.\n"
                         "reconnect.backoff.max.ms=500\n";
  return path;
}

void ProduceRange(MockCluster& cluster, int from, int to) {
  for (int p = 0; p < kPartitions; ++p) {
    std::vector<std::string> values;
    for (int seq = from; seq < to; ++seq) values.push_back(OneSpan(p, seq));
    cluster.Produce(kTopic, p, values);
  }
}

TEST(KafkaOverTls, ConsumesEverythingAndAWrongCaConsumesNothingUntilTheCertificateIsMended) {
  std::string why;
  std::optional<NetNamespace> ns = NetNamespace::Make(&why);
  if (!ns) GTEST_SKIP() << why;
  if (!std::filesystem::exists(kStunnel)) GTEST_SKIP() << "needs " << kStunnel;

  TempDir dir;
  Certificates certs(dir.path());
  ASSERT_TRUE(certs.ok) << "openssl failed";
  MockCluster cluster({.brokers = 2, .topics = {{kTopic, kPartitions}}});
  const std::vector<int> ports = BrokerPorts(cluster.bootstrap());
  std::vector<std::string> bridge_argv{
      "/usr/bin/python3",
      (testing_support::SourceDir() / "tests" / "integration" / "kafka" / "unix_bridge.py")
          .string()};
  for (int port : ports) {
    bridge_argv.push_back(SocketPath(dir, port) + "=127.0.0.1:" + std::to_string(port));
  }
  Process bridge({.argv = bridge_argv});
  ASSERT_TRUE(bridge.WaitForStdout("ready", 20s)) << bridge.Stderr();
  std::unique_ptr<Process> stunnel = StartStunnel(*ns, dir, ports, certs.Cert("a"), certs.Key());
  ASSERT_TRUE(stunnel) << "stunnel does not listen";

  std::optional<UdpReceiver> udp;
  ns->Within([&] { udp.emplace(); });
  const std::string group = UniqueGroup("tls");
  const std::string good = WriteProperties(dir, "good.properties", certs.Ca("a"));
  const std::string wrong = WriteProperties(dir, "wrong.properties", certs.Ca("b"));
  TempDir cwd;

  // security.protocol=ssl with the right CA: every message is consumed.
  {
    std::unique_ptr<Process> service =
        StartService(*ns, cwd, cluster.bootstrap(), group, *udp, good);
    ASSERT_TRUE(Eventually([&] { return Get(*ns, *service, "/readyz") == "200\nok\n"; }, 30s))
        << Get(*ns, *service, "/readyz") << service->Stdout() << service->Stderr();
    ASSERT_TRUE(AwaitMarkers(cluster, kTopic, kPartitions, *udp, 30s));
    ProduceRange(cluster, 0, kMessages);
    EXPECT_EQ(Describe(AwaitRange({&*udp}, kPartitions, 0, kMessages, 20s)), "");
    service->Signal(SIGTERM);
    ASSERT_EQ(service->Wait(30s), 0) << service->Stderr();
    EXPECT_EQ(service->Stdout(), "");
  }
  std::vector<int64_t> committed;
  for (int p = 0; p < kPartitions; ++p) {
    committed.push_back(cluster.Committed(group, kTopic, p));
    EXPECT_EQ(committed.back(), cluster.EndOffset(kTopic, p)) << "partition " << p;
  }

  // A CA that did not sign the broker's certificate: not ready with the TLS reason, and
  // nothing consumed of what is produced meanwhile.
  udp->Clear();
  ProduceRange(cluster, kMessages, 2 * kMessages);
  std::unique_ptr<Process> service =
      StartService(*ns, cwd, cluster.bootstrap(), group, *udp, wrong);
  std::string ready;
  ASSERT_TRUE(Eventually(
      [&] {
        ready = Get(*ns, *service, "/readyz");
        return ready.rfind("503\nkafka: TLS handshake failed: ", 0) == 0;
      },
      30s))
      << ready << service->Stdout() << service->Stderr();
  EXPECT_NE(ready.find("certificate verify failed"), std::string::npos) << ready;
  EXPECT_NE(Get(*ns, *service, "/metrics").find("\nmirabelt_kafka_connect_failures_total "),
            std::string::npos);
  EXPECT_EQ(Get(*ns, *service, "/metrics").find("\nmirabelt_kafka_connect_failures_total 0\n"),
            std::string::npos);
  EXPECT_TRUE(udp->Datagrams().empty());
  for (int p = 0; p < kPartitions; ++p)
    EXPECT_EQ(cluster.Committed(group, kTopic, p), committed[p]);

  // The broker's certificate mended (now signed by the CA the client trusts): the same process
  // connects, and every message produced meanwhile is consumed, none skipped.
  stunnel.reset();
  stunnel = StartStunnel(*ns, dir, ports, certs.Cert("b"), certs.Key());
  ASSERT_TRUE(stunnel) << "stunnel does not listen again";
  EXPECT_EQ(Describe(AwaitRange({&*udp}, kPartitions, kMessages, 2 * kMessages, 40s)), "")
      << Get(*ns, *service, "/readyz");
  EXPECT_EQ(Get(*ns, *service, "/readyz"), "200\nok\n");
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(30s), 0) << service->Stderr();
  // The client's own errors are not printed.
  EXPECT_EQ(service->Stdout(), "");
}

// SASL over plaintext, PLAIN and SCRAM-SHA-256: the right password consumes; a wrong one is not
// ready with the SASL reason, consumes nothing, and its password shows nowhere.
TEST(KafkaOverSasl, TheRightPasswordConsumesAndAWrongOneIsRefusedWithTheReason) {
  std::string why;
  std::optional<NetNamespace> ns = NetNamespace::Make(&why);
  if (!ns) GTEST_SKIP() << why;

  TempDir dir;
  MockCluster cluster({.brokers = 2, .topics = {{kTopic, kPartitions}}});
  const std::vector<int> ports = BrokerPorts(cluster.bootstrap());
  Process bridge({.argv = BridgeArgv(dir, ports)});
  ASSERT_TRUE(bridge.WaitForStdout("ready", 20s)) << bridge.Stderr();
  const std::string right = "right-9c2e";
  std::vector<std::string> proxy_argv{kPython, RigFile("sasl_proxy.py"), "mirabelt:" + right};
  for (int port : ports) proxy_argv.push_back(std::to_string(port) + "=" + SocketPath(dir, port));
  Process proxy({.argv = ns->Exec(proxy_argv)});
  ASSERT_TRUE(proxy.WaitForStdout("ready", 20s)) << proxy.Stderr();

  struct Case {
    const char* name;
    const char* mechanism;
    std::string password;
    bool logs_in;
  };
  const Case cases[] = {
      {"plain", "PLAIN", right, true},
      {"plain_wrong", "PLAIN", "wrong-51ad", false},
      {"scram", "SCRAM-SHA-256", right, true},
      {"scram_wrong", "SCRAM-SHA-256", "wrong-7be0", false},
  };
  // All four at once, each with a group and a receiver of its own.
  struct Run {
    std::unique_ptr<TempDir> cwd = std::make_unique<TempDir>();
    std::unique_ptr<UdpReceiver> udp;
    std::unique_ptr<Process> service;
  };
  std::vector<Run> runs(std::size(cases));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    const std::string properties = (dir.path() / (std::string(c.name) + ".properties")).string();
    std::ofstream(properties) << "security.protocol=sasl_plaintext\nsasl.mechanisms=" << c.mechanism
                              << "\nsasl.username=mirabelt\nsasl.password=" << c.password
                              << "\nreconnect.backoff.max.ms=500\n";
    ns->Within([&] { runs[i].udp = std::make_unique<UdpReceiver>(); });
    runs[i].service = StartService(*ns, *runs[i].cwd, cluster.bootstrap(), UniqueGroup(c.name),
                                   *runs[i].udp, properties);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Process& service = *runs[i].service;
    std::string ready;
    if (c.logs_in) {
      EXPECT_TRUE(Eventually(
          [&] {
            ready = Get(*ns, service, "/readyz");
            return ready == "200\nok\n";
          },
          30s))
          << ready << service.Stderr();
      EXPECT_TRUE(AwaitMarkers(cluster, kTopic, kPartitions, *runs[i].udp, 30s));
    } else {
      EXPECT_TRUE(Eventually(
          [&] {
            ready = Get(*ns, service, "/readyz");
            return ready.rfind("503\nkafka: SASL authentication failed: ", 0) == 0;
          },
          30s))
          << ready << service.Stderr();
      EXPECT_NE(ready.find("Invalid username or password"), std::string::npos) << ready;
      EXPECT_EQ(ready.find(c.password), std::string::npos) << ready;
    }
  }
  // The markers have reached the members that logged in by now; the others got nothing.
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Process& service = *runs[i].service;
    if (!c.logs_in) EXPECT_TRUE(runs[i].udp->Datagrams().empty());
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(30s), 0) << service.Stderr();
    // The client's own errors are not printed, nor is the password anywhere.
    EXPECT_EQ(service.Stdout(), "");
    EXPECT_EQ(service.Stderr().find(c.password), std::string::npos) << service.Stderr();
  }
}

// Mutual TLS, as the README's file has it: with the client's certificate and key every message
// is consumed; without them the broker's front refuses the handshake, and readiness says so.
TEST(KafkaOverTls, MutualTlsConsumesWithTheClientCertificateAndIsRefusedWithout) {
  std::string why;
  std::optional<NetNamespace> ns = NetNamespace::Make(&why);
  if (!ns) GTEST_SKIP() << why;
  if (!std::filesystem::exists(kStunnel)) GTEST_SKIP() << "needs " << kStunnel;

  TempDir dir;
  Certificates certs(dir.path());
  ASSERT_TRUE(certs.ok) << "openssl failed";
  MockCluster cluster({.brokers = 2, .topics = {{kTopic, kPartitions}}});
  const std::vector<int> ports = BrokerPorts(cluster.bootstrap());
  Process bridge({.argv = BridgeArgv(dir, ports)});
  ASSERT_TRUE(bridge.WaitForStdout("ready", 20s)) << bridge.Stderr();
  std::unique_ptr<Process> stunnel =
      StartStunnel(*ns, dir, ports, certs.Cert("a"), certs.Key(), certs.Ca("a"));
  ASSERT_TRUE(stunnel) << "stunnel does not listen";
  // Both at once, each with a group and a receiver of its own.
  std::unique_ptr<UdpReceiver> refused_udp, udp;
  ns->Within([&] {
    refused_udp = std::make_unique<UdpReceiver>();
    udp = std::make_unique<UdpReceiver>();
  });
  const std::string without = WriteProperties(dir, "server-only.properties", certs.Ca("a"));
  const std::string with = (dir.path() / "mutual.properties").string();
  std::ofstream(with) << "security.protocol=ssl\nssl.ca.location=" << certs.Ca("a")
                      << "\nssl.certificate.location=" << certs.ClientCert()
                      << "\nssl.key.location=" << certs.ClientKey() << "\n";
  TempDir refused_cwd, cwd;
  std::unique_ptr<Process> refused = StartService(*ns, refused_cwd, cluster.bootstrap(),
                                                  UniqueGroup("mtls-none"), *refused_udp, without);
  std::unique_ptr<Process> service =
      StartService(*ns, cwd, cluster.bootstrap(), UniqueGroup("mtls"), *udp, with);

  ASSERT_TRUE(Eventually([&] { return Get(*ns, *service, "/readyz") == "200\nok\n"; }, 30s))
      << Get(*ns, *service, "/readyz") << service->Stderr();
  EXPECT_TRUE(AwaitMarkers(cluster, kTopic, kPartitions, *udp, 30s));
  std::string ready;
  EXPECT_TRUE(Eventually(
      [&] {
        ready = Get(*ns, *refused, "/readyz");
        return ready.rfind("503\nkafka: TLS handshake failed: ", 0) == 0;
      },
      30s))
      << ready << refused->Stderr();
  EXPECT_NE(ready.find("certificate required"), std::string::npos) << ready;
  // The markers have reached the member with the certificate; the other got nothing.
  EXPECT_TRUE(refused_udp->Datagrams().empty());
  for (Process* p : {refused.get(), service.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(30s), 0) << p->Stderr();
    EXPECT_EQ(p->Stdout(), "");
  }
}

// SASL_SSL with SCRAM-SHA-512, the README's first file: TLS from stunnel, the login from the
// SASL proxy behind it, then the mock broker.
TEST(KafkaOverSasl, SaslSslWithScramSha512Consumes) {
  std::string why;
  std::optional<NetNamespace> ns = NetNamespace::Make(&why);
  if (!ns) GTEST_SKIP() << why;
  if (!std::filesystem::exists(kStunnel)) GTEST_SKIP() << "needs " << kStunnel;

  TempDir dir;
  Certificates certs(dir.path());
  ASSERT_TRUE(certs.ok) << "openssl failed";
  MockCluster cluster({.brokers = 2, .topics = {{kTopic, kPartitions}}});
  const std::vector<int> ports = BrokerPorts(cluster.bootstrap());
  Process bridge({.argv = BridgeArgv(dir, ports)});
  ASSERT_TRUE(bridge.WaitForStdout("ready", 20s)) << bridge.Stderr();
  const std::string password = "scram-512-e41f";
  std::vector<std::string> proxy_argv{kPython, RigFile("sasl_proxy.py"), "mirabelt:" + password};
  for (int port : ports) {
    proxy_argv.push_back(SocketPath(dir, port, "sasl") + "=" + SocketPath(dir, port));
  }
  Process proxy({.argv = proxy_argv});
  ASSERT_TRUE(proxy.WaitForStdout("ready", 20s)) << proxy.Stderr();
  std::unique_ptr<Process> stunnel =
      StartStunnel(*ns, dir, ports, certs.Cert("a"), certs.Key(), {}, "sasl");
  ASSERT_TRUE(stunnel) << "stunnel does not listen";

  std::unique_ptr<UdpReceiver> udp;
  ns->Within([&] { udp = std::make_unique<UdpReceiver>(); });
  const std::string properties = (dir.path() / "sasl_ssl.properties").string();
  std::ofstream(properties) << "security.protocol=sasl_ssl\nsasl.mechanisms=SCRAM-SHA-512\n"
                            << "sasl.username=mirabelt\nsasl.password=" << password
                            << "\nssl.ca.location=" << certs.Ca("a") << "\n";
  TempDir cwd;
  std::unique_ptr<Process> service =
      StartService(*ns, cwd, cluster.bootstrap(), UniqueGroup("sasl-ssl"), *udp, properties);
  ASSERT_TRUE(Eventually([&] { return Get(*ns, *service, "/readyz") == "200\nok\n"; }, 30s))
      << Get(*ns, *service, "/readyz") << service->Stderr();
  EXPECT_TRUE(AwaitMarkers(cluster, kTopic, kPartitions, *udp, 30s));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->Stderr();
  EXPECT_EQ(service->Stdout(), "");
  EXPECT_EQ(service->Stderr().find(password), std::string::npos);
}

}  // namespace
