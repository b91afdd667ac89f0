/*
 * Runs consumer services as child processes against the mock cluster and tells from the UDP
 * datagrams they send which of them consumed what. A message carries a tag as its service name,
 * the service sends it on as sysName, and SysName reads it back. Tags like p2-17 are data; probe
 * and marker tags fail ParseTag and so stay out of the data counts. AwaitOwners must see the
 * partitions claimed before a test relies on who owns them, and the other waiting helpers then
 * poll the receivers until the expected tags have arrived or the limit passes.
 */
#include "instance.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace kafka_test {
namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::UdpReceiver;

std::string EscapeTag(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

Process::Options Options(const std::string& brokers, const std::string& topic,
                         const std::string& group, Instance instance, const std::string& influx,
                         const std::filesystem::path& cwd) {
  // This program takes its settings as positional arguments, so their order matters; the other
  // instance gets them through its environment.
  if (instance == Instance::kFastMember) {
    return Process::Options{
        .argv = {(testing_support::BinaryDir() / "bin" / "kafka_test_member").string(), brokers,
                 topic, group, influx, "3500", "400"},
        .cwd = cwd,
    };
  }
  return Process::Options{
      .argv = {testing_support::MirabeltBinary().string(), "-port", "0"},
      .env_set = {{"MIRABELT_BROKERS", brokers},
                  {"MIRABELT_KAFKA_TOPIC", topic},
                  {"MIRABELT_KAFKA_GROUP", group},
                  {"MIRABELT_INFLUX_SERVER", influx}},
      .cwd = cwd,
  };
}

}  // namespace

// The receiver is built in the initialiser list because its address goes into the child's options.
// Entries of more_env are applied last and replace defaults of the same name.
Service::Service(const std::string& brokers, const std::string& topic, const std::string& group,
                 Instance instance, const std::map<std::string, std::string>& more_env)
    : udp_(std::in_place) {
  Process::Options options = Options(brokers, topic, group, instance, udp_->address(), dir_.path());
  for (const auto& [name, value] : more_env) options.env_set[name] = value;
  process_.emplace(std::move(options));
}

// The main service is started with port 0 and the system picks a free one, so the port has to be
// looked up from the running process. It is kept once found; 0 means none was found, and the next
// call looks again.
int Service::http_port() {
  if (http_port_ == 0) {
    std::vector<int> ports = testing_support::WaitForListeningPorts(*process_);
    if (!ports.empty()) http_port_ = ports.front();
  }
  return http_port_;
}

// Returns the status line of the response. Failures come back as text too, so a failed comparison
// in a test shows the cause.
std::string HttpGetRoot(int port) {
  if (port == 0 || !testing_support::WaitForTcpPort(port)) return "no listener";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // Connection: close has the server end the connection after its answer, which is what ends the
  // read loop below.
  std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string response;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) response.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return response.substr(0, response.find("\r\n"));
}

std::string SpanMessage(const std::vector<Span>& spans) {
  std::string out = "[";
  for (const Span& s : spans) {
    out += R"({"traceId":"a1b2","id":"c3d4","kind":"SERVER","name":")" + s.name +
           R"(","duration":)" + std::to_string(s.duration) +
           R"(,"localEndpoint":{"serviceName":")" + s.service + R"("}},)";
  }
  // This span has no service, and ExpectedDatagrams lists nothing for it. It also follows the
  // trailing comma of the spans before it, so the array is valid JSON even when spans is empty.
  out += R"({"kind":"CLIENT","name":"select","duration":7}])";
  return out;
}

std::vector<std::string> ExpectedDatagrams(const std::string& msg, const std::vector<Span>& spans) {
  std::vector<std::string> out;
  for (const Span& s : spans) {
    // The whole message, escaped, is the value of the first tag. The suffix i marks an integer in
    // the line protocol.
    out.push_back("api_info,other=" + EscapeTag(msg) + ",path=" + EscapeTag(s.name) + ",sysName=" +
                  EscapeTag(s.service) + " value=" + std::to_string(s.duration) + "i\n");
  }
  return out;
}

std::string Tag(int partition, int seq) {
  return "p" + std::to_string(partition) + "-" + std::to_string(seq);
}

std::string OneSpan(int partition, int seq) {
  // OneSpan(2, 17) has the path "op", the service "p2-17" and the duration 1017.
  return SpanMessage({{"op", Tag(partition, seq), 1000 + seq}});
}

std::string SysName(const std::string& datagram) {
  size_t at = datagram.find(",sysName=");
  if (at == std::string::npos) return {};
  // Nine is the length of ",sysName=". The message text in the other tag cannot match it, since
  // equals signs there are escaped.
  at += 9;
  return datagram.substr(at, datagram.find(' ', at) - at);
}

std::optional<std::pair<int, int>> ParseTag(const std::string& tag) {
  int partition = 0, seq = 0;
  char tail = 0;
  // The extra %c catches trailing characters: "p2-17" converts two fields and is accepted,
  // "p2-17x" converts three and is not, and "probe-0-1" converts none.
  if (std::sscanf(tag.c_str(), "p%d-%d%c", &partition, &seq, &tail) != 2) return std::nullopt;
  return std::make_pair(partition, seq);
}

// Numbers stay in order of arrival with repeats kept, so a caller can check both order and
// duplicates.
std::map<int, std::vector<int>> SeqsByPartition(const std::vector<std::string>& datagrams) {
  std::map<int, std::vector<int>> out;
  for (const auto& d : datagrams) {
    if (auto parsed = ParseTag(SysName(d))) out[parsed->first].push_back(parsed->second);
  }
  return out;
}

std::vector<int> AwaitOwners(MockCluster& cluster, const std::string& topic, int partitions,
                             const std::vector<UdpReceiver*>& receivers, bool want_all_owners,
                             std::chrono::seconds limit) {
  // Static, so that numbers go on rising across calls and a late datagram from an earlier round or
  // call is never taken for a current probe.
  static int probe_round = 0;
  std::vector<int> owners;
  // Each round produces fresh probes and gives them 700 ms to arrive.
  const bool found = testing_support::Eventually(
      [&] {
        const int round = ++probe_round;
        for (int p = 0; p < partitions; ++p) {
          std::string tag = "probe-" + std::to_string(p) + "-" + std::to_string(round);
          cluster.Produce(topic, p, {SpanMessage({{"probe", tag, 1}})});
        }
        // Each round starts from nothing, since a rebalance may have moved partitions since the
        // last one.
        owners.assign(partitions, -1);
        const bool all_seen = testing_support::Eventually(
            [&] {
              for (size_t r = 0; r < receivers.size(); ++r) {
                for (const auto& d : receivers[r]->Datagrams()) {
                  std::string name = SysName(d);
                  for (int p = 0; p < partitions; ++p) {
                    if (name == "probe-" + std::to_string(p) + "-" + std::to_string(round)) {
                      owners[p] = static_cast<int>(r);
                    }
                  }
                }
              }
              return std::count(owners.begin(), owners.end(), -1) == 0;
            },
            700ms);
        if (!all_seen) return false;
        // With four partitions and two receivers, owners 0,0,1,1 pass. Owners 0,0,0,0 mean the
        // second instance has no partition yet, and another round is tried.
        if (!want_all_owners) return true;
        std::set<int> distinct(owners.begin(), owners.end());
        return distinct.size() == receivers.size();
      },
      limit);
  // A time-out gives -1 for every partition, even if some probes were seen, so callers need only
  // look for -1.
  if (!found) return std::vector<int>(partitions, -1);
  return owners;
}

// On a time-out this returns what has arrived so far, and it can also hold more than count, so the
// caller has to check the size.
std::vector<std::string> AwaitData(UdpReceiver& receiver, size_t count,
                                   std::chrono::seconds limit) {
  std::vector<std::string> data;
  (void)testing_support::Eventually(
      [&] {
        data.clear();
        for (const auto& d : receiver.Datagrams()) {
          if (ParseTag(SysName(d))) data.push_back(d);
        }
        return data.size() >= count;
      },
      limit);
  return data;
}

// Kafka keeps the order within a partition, so a consumer reads the marker after everything
// produced there earlier. Seeing all markers tells a test that the backlog before them has been
// read.
bool AwaitMarkers(MockCluster& cluster, const std::string& topic, int partitions,
                  UdpReceiver& receiver, std::chrono::seconds limit) {
  static int marker_round = 0;
  const int round = ++marker_round;
  std::set<std::string> waiting;
  for (int p = 0; p < partitions; ++p) {
    std::string tag = "marker-" + std::to_string(p) + "-" + std::to_string(round);
    cluster.Produce(topic, p, {SpanMessage({{"marker", tag, 1}})});
    waiting.insert(tag);
  }
  return testing_support::Eventually(
      [&] {
        for (const auto& d : receiver.Datagrams()) waiting.erase(SysName(d));
        return waiting.empty();
      },
      limit);
}

std::map<int, std::set<int>> AwaitRange(const std::vector<UdpReceiver*>& receivers, int partitions,
                                        int from, int to, std::chrono::seconds limit) {
  std::map<int, std::set<int>> missing;
  (void)testing_support::Eventually(
      [&] {
        // Rebuilt from all datagrams at each poll. Repeats and numbers outside the range have no
        // effect, so this shows that each message arrived at least once, not exactly once.
        missing.clear();
        for (int p = 0; p < partitions; ++p) {
          for (int seq = from; seq < to; ++seq) missing[p].insert(seq);
        }
        for (UdpReceiver* r : receivers) {
          for (const auto& [p, seqs] : SeqsByPartition(r->Datagrams())) {
            for (int seq : seqs) missing[p].erase(seq);
          }
        }
        // With the finished partitions removed, an empty map means success, and Describe can take
        // the first element of each set that is left.
        std::erase_if(missing, [](const auto& entry) { return entry.second.empty(); });
        return missing.empty();
      },
      limit);
  return missing;
}

std::string Describe(const std::map<int, std::set<int>>& missing) {
  std::string out;
  for (const auto& [p, seqs] : missing) {
    out += "partition " + std::to_string(p) + ": " + std::to_string(seqs.size()) +
           " missing, from " + std::to_string(*seqs.begin()) + "; ";
  }
  return out;
}

// The process id keeps test processes running side by side out of each other's groups. Needs a
// running test, whose name it uses.
std::string UniqueGroup(const std::string& stem) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = stem + "-" + info->name() + "-" + std::to_string(::getpid());
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

void SurvivorOfAKilledMemberConsumesEveryPartition(Instance instance, int rounds,
                                                   std::chrono::seconds take_over_limit) {
  constexpr int kPartitions = 4;
  constexpr int kPerPartition = 250;  // 1000 messages before the kill, 1000 after
  constexpr char kTopic[] = "traces";
  for (int round = 0; round < rounds; ++round) {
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
    Service survivor(cluster.bootstrap(), kTopic, group, instance);
    // The survivor has to hold all four partitions before the second member joins, which proves
    // that it works alone.
    ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&survivor.udp()}, false),
              std::vector<int>(kPartitions, 0));
    auto victim = std::make_unique<Service>(cluster.bootstrap(), kTopic, group, instance);
    std::vector<int> owners =
        AwaitOwners(cluster, kTopic, kPartitions, {&survivor.udp(), &victim->udp()}, true);
    ASSERT_EQ(std::count(owners.begin(), owners.end(), -1), 0);

    produce(0, kPerPartition);
    auto missing =
        AwaitRange({&survivor.udp(), &victim->udp()}, kPartitions, 0, kPerPartition, 20s);
    ASSERT_TRUE(missing.empty()) << "before the kill: " << Describe(missing);
    // A member that dies without leaving keeps its partitions until its session times out, so
    // take_over_limit has to cover that wait as well as the consuming.
    victim->process().Kill();
    produce(kPerPartition, 2 * kPerPartition);
    // Only the survivor's receiver counts here, so the range is complete only once it has taken
    // over the victim's partitions too.
    missing = AwaitRange({&survivor.udp()}, kPartitions, kPerPartition, 2 * kPerPartition,
                         take_over_limit);
    EXPECT_TRUE(missing.empty()) << "after the kill: " << Describe(missing);
    EXPECT_EQ(survivor.process().Stdout(), "");
  }
}

}  // namespace kafka_test
