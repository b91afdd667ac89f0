// The consumer loop end to end: the real mirabelt binary against librdkafka's mock cluster
// (tests/peers/kafka_mock) and a loopback UDP receiver standing in for InfluxDB.
//
// Messages carry their partition and sequence number in the service name ("p<partition>-<seq>"),
// which reaches the datagrams as the sysName tag, so each datagram names the message it came
// from. Readiness is observed, not waited for: probe messages are produced until their
// datagrams show which instance owns which partition.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mock_cluster.hpp"
#include "service/span_decoder.hpp"
#include "service/trace_msg.hpp"
#include "support.hpp"

namespace {

using kafka_test::MockCluster;
using testing_support::Process;
using testing_support::UdpReceiver;
using namespace std::chrono_literals;

// One running mirabelt with its own working folder, HTTP port and UDP receiver.
class Service {
 public:
  Service(const std::string& brokers, const std::string& topic, const std::string& group)
      : udp_(std::in_place),
        http_port_(testing_support::FreeTcpPort()),
        process_(Process::Options{
            .argv = {testing_support::MirabeltBinary().string(), "-port",
                     std::to_string(http_port_)},
            .env_set = {{"MIRABELT_BROKERS", brokers},
                        {"MIRABELT_KAFKA_TOPIC", topic},
                        {"MIRABELT_KAFKA_GROUP", group},
                        {"MIRABELT_INFLUX_SERVER", udp_->address()}},
            .cwd = dir_.path(),
        }) {}

  UdpReceiver& udp() { return *udp_; }
  // Closes the listener's socket: from now on its port refuses datagrams.
  void CloseListener() { udp_.reset(); }
  Process& process() { return process_; }
  int http_port() const { return http_port_; }

 private:
  testing_support::TempDir dir_;
  std::optional<UdpReceiver> udp_;
  int http_port_;
  Process process_;
};

std::string EscapeTag(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

struct Span {
  std::string name;
  std::string service;
  int64_t duration;
};

// A message of `spans` SERVER spans followed by a CLIENT span (which ends the conversion).
std::string SpanMessage(const std::vector<Span>& spans) {
  std::string out = "[";
  for (const Span& s : spans) {
    out += R"({"traceId":"a1b2","id":"c3d4","kind":"SERVER","name":")" + s.name +
           R"(","duration":)" + std::to_string(s.duration) +
           R"(,"localEndpoint":{"serviceName":")" + s.service + R"("}},)";
  }
  out += R"({"kind":"CLIENT","name":"select","duration":7}])";
  return out;
}

// The datagrams the conversion sends for one message: one line per point, each a write (and so
// a datagram) of its own.
std::vector<std::string> ExpectedDatagrams(const std::string& msg, const std::vector<Span>& spans) {
  std::vector<std::string> out;
  for (const Span& s : spans) {
    out.push_back("api_info,other=" + EscapeTag(msg) + ",path=" + EscapeTag(s.name) + ",sysName=" +
                  EscapeTag(s.service) + " value=" + std::to_string(s.duration) + "i\n");
  }
  return out;
}

std::string Tag(int partition, int seq) {
  return "p" + std::to_string(partition) + "-" + std::to_string(seq);
}

// A one-span message for partition/seq, and its single datagram.
std::string OneSpan(int partition, int seq) {
  return SpanMessage({{"op", Tag(partition, seq), 1000 + seq}});
}

// The sysName of a datagram's first line; empty when there is none.
std::string SysName(const std::string& datagram) {
  size_t at = datagram.find(",sysName=");
  if (at == std::string::npos) return {};
  at += 9;
  return datagram.substr(at, datagram.find(' ', at) - at);
}

// Parses "p<partition>-<seq>"; nullopt for anything else (probes).
std::optional<std::pair<int, int>> ParseTag(const std::string& tag) {
  int partition = 0, seq = 0;
  char tail = 0;
  if (std::sscanf(tag.c_str(), "p%d-%d%c", &partition, &seq, &tail) != 2) return std::nullopt;
  return std::make_pair(partition, seq);
}

// Per partition, the sequence numbers of the data datagrams received, in arrival order.
std::map<int, std::vector<int>> SeqsByPartition(const std::vector<std::string>& datagrams) {
  std::map<int, std::vector<int>> out;
  for (const auto& d : datagrams) {
    if (auto parsed = ParseTag(SysName(d))) out[parsed->first].push_back(parsed->second);
  }
  return out;
}

// Produces probe messages to every partition until each probe's datagram reaches one of
// `receivers`; gives the index of the receiver that owns each partition, or -1 on time-out.
// With `want_all_owners`, keeps probing until every receiver owns at least one partition.
std::vector<int> AwaitOwners(MockCluster& cluster, const std::string& topic, int partitions,
                             const std::vector<UdpReceiver*>& receivers, bool want_all_owners,
                             std::chrono::seconds limit = 40s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  static int probe_round = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int round = ++probe_round;
    for (int p = 0; p < partitions; ++p) {
      std::string tag = "probe-" + std::to_string(p) + "-" + std::to_string(round);
      cluster.Produce(topic, p, {SpanMessage({{"probe", tag, 1}})});
    }
    std::vector<int> owners(partitions, -1);
    auto round_end = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < round_end) {
      for (size_t r = 0; r < receivers.size(); ++r) {
        for (const auto& d : receivers[r]->Datagrams()) {
          std::string name = SysName(d);
          for (int p = 0; p < partitions; ++p) {
            if (name == "probe-" + std::to_string(p) + "-" + std::to_string(round)) owners[p] = r;
          }
        }
      }
      if (std::count(owners.begin(), owners.end(), -1) == 0) break;
      std::this_thread::sleep_for(20ms);
    }
    if (std::count(owners.begin(), owners.end(), -1) != 0) continue;
    if (want_all_owners) {
      std::set<int> distinct(owners.begin(), owners.end());
      if (distinct.size() != receivers.size()) continue;
    }
    return owners;
  }
  return std::vector<int>(partitions, -1);
}

// Waits until `receiver` holds at least `count` datagrams whose sysName parses as a tag.
std::vector<std::string> AwaitData(UdpReceiver& receiver, size_t count,
                                   std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> data;
    for (const auto& d : receiver.Datagrams()) {
      if (ParseTag(SysName(d))) data.push_back(d);
    }
    if (data.size() >= count || std::chrono::steady_clock::now() > deadline) return data;
    std::this_thread::sleep_for(20ms);
  }
}

// Status line of GET / on the service's HTTP listener.
std::string HttpGetRoot(int port) {
  if (!testing_support::WaitForTcpPort(port)) return "no listener";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string response;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return response.substr(0, response.find("\r\n"));
}

std::string UniqueGroup(const std::string& stem) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return stem + "-" + info->name() + "-" + std::to_string(::getpid());
}

constexpr char kTopic[] = "traces";

TEST(KafkaConsumer, DeliversEveryMessagesDatagramsInPartitionOrder) {
  constexpr int kPartitions = 4;
  constexpr int kPerPartition = 30;
  MockCluster cluster({.brokers = 3, .topics = {{kTopic, kPartitions}}});
  Service service(cluster.bootstrap(), kTopic, UniqueGroup("order"));
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&service.udp()}, false),
            std::vector<int>(kPartitions, 0));

  std::map<int, std::vector<std::string>> expected;
  size_t total = 0;
  for (int p = 0; p < kPartitions; ++p) {
    std::vector<std::string> values;
    for (int seq = 0; seq < kPerPartition; ++seq) {
      // 1 to 3 SERVER spans; short enough that lines could share a datagram, which they must not.
      std::vector<Span> spans;
      for (int k = 0; k <= seq % 3; ++k)
        spans.push_back({"op" + std::to_string(k), Tag(p, seq), seq * 10 + k});
      values.push_back(SpanMessage(spans));
      for (auto& d : ExpectedDatagrams(values.back(), spans)) expected[p].push_back(d);
    }
    total += expected[p].size();
    cluster.Produce(kTopic, p, values);
  }

  auto data = AwaitData(service.udp(), total);
  std::this_thread::sleep_for(300ms);  // anything beyond the expected would show by now
  data = AwaitData(service.udp(), total);
  std::map<int, std::vector<std::string>> got;
  for (const auto& d : data) got[ParseTag(SysName(d))->first].push_back(d);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(service.process().Stdout(), "");
}

TEST(KafkaConsumer, SkipsMessagesProducedBeforeTheGroupFirstJoined) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 2}}});
  for (int p = 0; p < 2; ++p) cluster.Produce(kTopic, p, {OneSpan(p, 0), OneSpan(p, 1)});
  Service service(cluster.bootstrap(), kTopic, UniqueGroup("fresh"));
  ASSERT_EQ(AwaitOwners(cluster, kTopic, 2, {&service.udp()}, false), std::vector<int>(2, 0));
  for (int p = 0; p < 2; ++p) cluster.Produce(kTopic, p, {OneSpan(p, 2)});

  // Partition order puts any early message ahead of the late one.
  auto seqs = SeqsByPartition(AwaitData(service.udp(), 2));
  EXPECT_EQ(seqs, (std::map<int, std::vector<int>>{{0, {2}}, {1, {2}}}));
}

TEST(KafkaConsumer, TwoInstancesOfOneGroupSplitThePartitions) {
  constexpr int kPartitions = 4;
  constexpr int kPerPartition = 20;
  MockCluster cluster({.brokers = 3, .topics = {{kTopic, kPartitions}}});
  const std::string group = UniqueGroup("split");
  Service first(cluster.bootstrap(), kTopic, group);
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&first.udp()}, false),
            std::vector<int>(kPartitions, 0));
  Service second(cluster.bootstrap(), kTopic, group);
  std::vector<int> owners =
      AwaitOwners(cluster, kTopic, kPartitions, {&first.udp(), &second.udp()}, true);
  ASSERT_EQ(std::count(owners.begin(), owners.end(), -1), 0);
  // The range assignor gives each member a contiguous half.
  EXPECT_EQ(std::count(owners.begin(), owners.end(), owners[0]), kPartitions / 2);
  EXPECT_TRUE(std::is_sorted(owners.begin(), owners.end()) ||
              std::is_sorted(owners.rbegin(), owners.rend()));

  size_t per_owner[2] = {0, 0};
  for (int p = 0; p < kPartitions; ++p) {
    std::vector<std::string> values;
    for (int seq = 0; seq < kPerPartition; ++seq) values.push_back(OneSpan(p, seq));
    cluster.Produce(kTopic, p, values);
    per_owner[owners[p]] += kPerPartition;
  }
  UdpReceiver* receivers[2] = {&first.udp(), &second.udp()};
  std::vector<int> all(kPerPartition);
  for (int i = 0; i < kPerPartition; ++i) all[i] = i;
  for (int r = 0; r < 2; ++r) {
    auto seqs = SeqsByPartition(AwaitData(*receivers[r], per_owner[r]));
    for (int p = 0; p < kPartitions; ++p) {
      if (owners[p] == r) {
        EXPECT_EQ(seqs[p], all) << "partition " << p << " at its owner";
      } else {
        EXPECT_TRUE(seqs[p].empty()) << "partition " << p << " also at the other instance";
      }
    }
  }
  // A rebalance prints nothing.
  EXPECT_EQ(first.process().Stdout(), "");
  EXPECT_EQ(second.process().Stdout(), "");
}

// Checks one partition's record across a crash: the first instance saw 0..a in order, the
// second continues from some c <= a + 1 without gap to the end; duplicates (c..a) only of what
// the first had processed before it died.
void ExpectCoveredInOrder(int partition, const std::vector<int>& before,
                          const std::vector<int>& after, int count) {
  for (size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(before[i], static_cast<int>(i)) << "partition " << partition << " before the kill";
  }
  ASSERT_FALSE(after.empty()) << "partition " << partition;
  const int resume = after.front();
  EXPECT_LE(resume, static_cast<int>(before.size())) << "gap in partition " << partition;
  for (size_t i = 0; i < after.size(); ++i) {
    ASSERT_EQ(after[i], resume + static_cast<int>(i)) << "partition " << partition << " after";
  }
  EXPECT_EQ(after.back(), count - 1) << "partition " << partition;
}

TEST(KafkaConsumer, ConsumesAtLeastOnceAcrossAKilledInstance) {
  constexpr int kPartitions = 2;
  constexpr int kBeforeKill = 3000;
  constexpr int kAfterKill = 50;
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, kPartitions}}});
  const std::string group = UniqueGroup("crash");
  auto produce = [&](int from, int to) {
    for (int p = 0; p < kPartitions; ++p) {
      std::vector<std::string> values;
      for (int seq = from; seq < to; ++seq) values.push_back(OneSpan(p, seq));
      cluster.Produce(kTopic, p, values);
    }
  };
  Service first(cluster.bootstrap(), kTopic, group);
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&first.udp()}, false),
            std::vector<int>(kPartitions, 0));
  produce(0, kBeforeKill);
  // Kill it mid-stream, once a commit interval has passed with work done.
  AwaitData(first.udp(), kBeforeKill / 4);
  std::this_thread::sleep_for(1100ms);
  first.process().Kill();
  std::map<int, std::vector<int>> before = SeqsByPartition(first.udp().Datagrams());
  produce(kBeforeKill, kBeforeKill + kAfterKill);

  Service second(cluster.bootstrap(), kTopic, group);
  // The dead member keeps its partitions until its 10 s session has expired.
  std::map<int, std::vector<int>> after;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  for (;;) {
    after = SeqsByPartition(second.udp().Datagrams());
    bool done = true;
    for (int p = 0; p < kPartitions; ++p) {
      done = done && !after[p].empty() && after[p].back() == kBeforeKill + kAfterKill - 1;
    }
    if (done || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  for (int p = 0; p < kPartitions; ++p) {
    ExpectCoveredInOrder(p, before[p], after[p], kBeforeKill + kAfterKill);
  }
}

// Waits until the datagrams of `receivers` together hold, for every partition, every sequence
// number in [from, to); gives what is still missing per partition at the deadline.
std::map<int, std::set<int>> AwaitRange(const std::vector<UdpReceiver*>& receivers, int partitions,
                                        int from, int to, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::map<int, std::set<int>> missing;
    for (int p = 0; p < partitions; ++p) {
      for (int seq = from; seq < to; ++seq) missing[p].insert(seq);
    }
    for (UdpReceiver* r : receivers) {
      for (const auto& [p, seqs] : SeqsByPartition(r->Datagrams())) {
        for (int seq : seqs) missing[p].erase(seq);
      }
    }
    std::erase_if(missing, [](const auto& entry) { return entry.second.empty(); });
    if (missing.empty() || std::chrono::steady_clock::now() > deadline) return missing;
    std::this_thread::sleep_for(50ms);
  }
}

std::string Describe(const std::map<int, std::set<int>>& missing) {
  std::string out;
  for (const auto& [p, seqs] : missing) {
    out += "partition " + std::to_string(p) + ": " + std::to_string(seqs.size()) +
           " missing, from " + std::to_string(*seqs.begin()) + "; ";
  }
  return out;
}

// Two members share the topic; one is killed. Its session expires after 10 s and the survivor
// takes every partition: everything produced after the kill reaches the survivor within the
// session time-out plus the rebalance, and no fetch fails here, so no back-off applies.
TEST(KafkaConsumer, TheSurvivorOfAKilledMemberConsumesEveryPartition) {
  constexpr int kPartitions = 4;
  constexpr int kPerPartition = 250;  // 1000 messages before the kill, 1000 after
  constexpr int kRounds = 3;
  // Session time-out (10 s), then a rejoin and the range assignment; a generous margin for
  // a loaded machine, still far below the 100 s fetch back-off.
  constexpr auto kTakeOverLimit = 40s;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    MockCluster cluster({.brokers = 3, .topics = {{kTopic, kPartitions}}});
    const std::string group = UniqueGroup("survivor") + "-" + std::to_string(round);
    auto produce = [&](int from, int to) {
      for (int p = 0; p < kPartitions; ++p) {
        std::vector<std::string> values;
        for (int seq = from; seq < to; ++seq) values.push_back(OneSpan(p, seq));
        cluster.Produce(kTopic, p, values);
      }
    };
    Service survivor(cluster.bootstrap(), kTopic, group);
    ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&survivor.udp()}, false),
              std::vector<int>(kPartitions, 0));
    auto victim = std::make_unique<Service>(cluster.bootstrap(), kTopic, group);
    std::vector<int> owners =
        AwaitOwners(cluster, kTopic, kPartitions, {&survivor.udp(), &victim->udp()}, true);
    ASSERT_EQ(std::count(owners.begin(), owners.end(), -1), 0);

    produce(0, kPerPartition);
    auto missing =
        AwaitRange({&survivor.udp(), &victim->udp()}, kPartitions, 0, kPerPartition, 20s);
    ASSERT_TRUE(missing.empty()) << "before the kill: " << Describe(missing);
    victim->process().Kill();
    produce(kPerPartition, 2 * kPerPartition);
    missing = AwaitRange({&survivor.udp()}, kPartitions, kPerPartition, 2 * kPerPartition,
                         kTakeOverLimit);
    EXPECT_TRUE(missing.empty()) << "after the kill: " << Describe(missing);
    EXPECT_EQ(survivor.process().Stdout(), "");
  }
}

// The listener goes away while every partition is busy: each partition thread's next write is
// refused, but the process writes one fatal line only, and ends with status 1.
TEST(KafkaConsumer, AListenerGoneWithSeveralPartitionsBusyGivesOneFatalLine) {
  constexpr int kPartitions = 4;
  constexpr int kPerPartition = 50;
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, kPartitions}}});
  Service service(cluster.bootstrap(), kTopic, UniqueGroup("gone"));
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&service.udp()}, false),
            std::vector<int>(kPartitions, 0));
  // Stopped while every partition gets its messages, so that all of them are busy at once
  // when it goes on.
  service.process().Signal(SIGSTOP);
  service.CloseListener();
  // Several SERVER spans per message: a message's second write meets the refusal of its first.
  for (int p = 0; p < kPartitions; ++p) {
    std::vector<std::string> values;
    for (int seq = 0; seq < kPerPartition; ++seq) {
      values.push_back(SpanMessage({{"a", Tag(p, seq), 1},
                                    {"b", Tag(p, seq), 2},
                                    {"c", Tag(p, seq), 3},
                                    {"d", Tag(p, seq), 4}}));
    }
    cluster.Produce(kTopic, p, values);
  }
  service.process().Signal(SIGCONT);
  EXPECT_EQ(service.process().Wait(30s), 1);
  const std::string err = service.process().Stderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("write udp "), std::string::npos) << err;
}

TEST(KafkaConsumer, MarksMessagesThatDoNotDecode) {
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, 1}}});
  const std::string group = UniqueGroup("bad");
  Service service(cluster.bootstrap(), kTopic, group);
  ASSERT_EQ(AwaitOwners(cluster, kTopic, 1, {&service.udp()}, false), std::vector<int>{0});

  const std::string wrong_type = R"({"kind":"SERVER","name":"op"})";  // not a list
  cluster.ProduceNull(kTopic, 0);
  cluster.Produce(kTopic, 0, {wrong_type, OneSpan(0, 1)});

  std::string expected_stdout;
  for (std::string_view value : {std::string_view{}, std::string_view{wrong_type}}) {
    service::SpanList list(3);
    auto error = service::DecodeSpans(value, list);
    ASSERT_TRUE(error.has_value());
    expected_stdout += error->text + "\n";
  }
  EXPECT_EQ(SeqsByPartition(AwaitData(service.udp(), 1)),
            (std::map<int, std::vector<int>>{{0, {1}}}));
  EXPECT_EQ(service.process().Stdout(), expected_stdout);
  // All three are marked and committed: the group's offset moves past them.
  const int64_t end = cluster.EndOffset(kTopic, 0);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cluster.Committed(group, kTopic, 0) < end && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(cluster.Committed(group, kTopic, 0), end);
}

struct UnreachableCase {
  const char* name;
  bool closed_port;  // else: an empty broker list
};

class KafkaConsumerUnreachable : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(KafkaConsumerUnreachable, PrintsOnceWithoutLineEndAndKeepsServing) {
  const std::string brokers =
      GetParam().closed_port ? "127.0.0.1:" + std::to_string(testing_support::FreeTcpPort()) : "";
  Service service(brokers, kTopic, UniqueGroup("none"));
  const std::string expected = "kafka 消费者获取失败";
  ASSERT_TRUE(service.process().WaitForStdout(expected, 60s))
      << "stdout: " << service.process().Stdout() << "\nstderr: " << service.process().Stderr();
  EXPECT_EQ(HttpGetRoot(service.http_port()).substr(9, 3), "404");
  EXPECT_EQ(service.process().Stdout(), expected);
  EXPECT_TRUE(service.process().Running());
}

INSTANTIATE_TEST_SUITE_P(Cases, KafkaConsumerUnreachable,
                         ::testing::Values(UnreachableCase{"ClosedPort", true},
                                           UnreachableCase{"EmptyList", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KafkaConsumer, PrintsConsumeErrorsForAMissingTopicAndConsumesItOnceItExists) {
  MockCluster cluster({.brokers = 1, .topics = {{"other", 1}}});
  // The mock would create the topic on first mention; make it answer as a broker that does not.
  ASSERT_EQ(cluster.Command("topic_error no-such-topic 3"), "ok");
  Service service(cluster.bootstrap(), "no-such-topic", UniqueGroup("missing"));
  // Every consume call fails anew, each after the client's metadata retries.
  auto lines = [&] {
    const std::string out = service.process().Stdout();
    return std::count(out.begin(), out.end(), '\n');
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (lines() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string out = service.process().Stdout();
  ASSERT_GE(lines(), 3) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(out.find("no-such-topic: "), std::string::npos) << out;
  // Paced by the client's own back-offs, not a spinning loop.
  EXPECT_LT(lines(), 50) << out;
  EXPECT_EQ(HttpGetRoot(service.http_port()).substr(9, 3), "404");
  EXPECT_TRUE(service.process().Running());

  // Once the topic exists, the next consume call joins and consumes it.
  ASSERT_EQ(cluster.Command("topic_error no-such-topic 0"), "ok");
  EXPECT_EQ(AwaitOwners(cluster, "no-such-topic", 1, {&service.udp()}, false), std::vector<int>{0});
}

TEST(KafkaConsumer, OtherPartitionsFlowWhileOneLeaderIsDown) {
  constexpr int kPartitions = 4;
  MockCluster cluster({.brokers = 3, .topics = {{kTopic, kPartitions}}});
  const std::string group = UniqueGroup("leader");
  // Coordinator and partitions 1..3 on broker 1; partition 0 alone on broker 2.
  ASSERT_EQ(cluster.Command("coordinator " + group + " 1"), "ok");
  for (int p = 0; p < kPartitions; ++p) {
    ASSERT_EQ(cluster.Command("leader " + std::string(kTopic) + " " + std::to_string(p) + " " +
                              (p == 0 ? "2" : "1")),
              "ok");
  }
  Service service(cluster.bootstrap(), kTopic, group);
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&service.udp()}, false),
            std::vector<int>(kPartitions, 0));
  ASSERT_EQ(cluster.Command("broker_down 2"), "ok");
  for (int p = 1; p < kPartitions; ++p) {
    cluster.Produce(kTopic, p, {OneSpan(p, 0), OneSpan(p, 1), OneSpan(p, 2)});
  }
  auto seqs = SeqsByPartition(AwaitData(service.udp(), 3 * (kPartitions - 1)));
  for (int p = 1; p < kPartitions; ++p) EXPECT_EQ(seqs[p], (std::vector<int>{0, 1, 2})) << p;
  EXPECT_EQ(service.process().Stdout(), "");
}

}  // namespace
