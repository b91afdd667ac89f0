#pragma once
// Running consumers of the service as processes, for the end-to-end Kafka tests: the real
// mirabelt binary, or the consumer task alone with a shorter group session
// (kafka_test_member), each with a loopback UDP receiver standing in for InfluxDB.
//
// Messages carry their partition and sequence number in the service name ("p<partition>-<seq>"),
// which reaches the datagrams as the sysName tag, so each datagram names the message it came
// from. Readiness is observed, not waited for: probe messages are produced until their
// datagrams show which instance owns which partition.
//
// Not thread safe: one test thread drives these.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mock_cluster.hpp"
#include "support.hpp"

namespace kafka_test {

// How an instance runs.
enum class Instance {
  kMirabelt,    // the binary, with its production settings
  kFastMember,  // the consumer task alone, with a 3.5 s session and heartbeats every 400 ms
};

// One running instance with its own working folder and UDP receiver.
class Service {
 public:
  Service(const std::string& brokers, const std::string& topic, const std::string& group,
          Instance instance = Instance::kMirabelt,
          const std::map<std::string, std::string>& more_env = {});

  testing_support::UdpReceiver& udp() { return *udp_; }
  // Closes the listener's socket: from now on its port refuses datagrams.
  void CloseListener() { udp_.reset(); }
  testing_support::Process& process() { return *process_; }
  // The HTTP port mirabelt listens on (it binds port 0); 0 when it does not listen within 20 s.
  int http_port();

 private:
  testing_support::TempDir dir_;
  std::optional<testing_support::UdpReceiver> udp_;
  std::optional<testing_support::Process> process_;
  int http_port_ = 0;
};

// Status line of GET / on the HTTP listener at `port`.
std::string HttpGetRoot(int port);

struct Span {
  std::string name;
  std::string service;
  int64_t duration;
};

// A message of `spans` SERVER spans followed by a CLIENT span (which ends the conversion).
std::string SpanMessage(const std::vector<Span>& spans);
// The datagrams the conversion sends for one message: one line per point, each a write (and so
// a datagram) of its own.
std::vector<std::string> ExpectedDatagrams(const std::string& msg, const std::vector<Span>& spans);
std::string Tag(int partition, int seq);
// A one-span message for partition/seq, and its single datagram.
std::string OneSpan(int partition, int seq);
// The sysName of a datagram's first line; empty when there is none.
std::string SysName(const std::string& datagram);
// Parses "p<partition>-<seq>"; nullopt for anything else (probes, markers).
std::optional<std::pair<int, int>> ParseTag(const std::string& tag);
// Per partition, the sequence numbers of the data datagrams received, in arrival order.
std::map<int, std::vector<int>> SeqsByPartition(const std::vector<std::string>& datagrams);

// Produces probe messages to every partition until each probe's datagram reaches one of
// `receivers`; gives the index of the receiver that owns each partition, or -1 on time-out.
// With `want_all_owners`, keeps probing until every receiver owns at least one partition.
std::vector<int> AwaitOwners(MockCluster& cluster, const std::string& topic, int partitions,
                             const std::vector<testing_support::UdpReceiver*>& receivers,
                             bool want_all_owners,
                             std::chrono::seconds limit = std::chrono::seconds(40));

// Waits until `receiver` holds at least `count` datagrams whose sysName parses as a tag.
std::vector<std::string> AwaitData(testing_support::UdpReceiver& receiver, size_t count,
                                   std::chrono::seconds limit = std::chrono::seconds(20));

// Produces a marker message to every partition and waits until the datagram of each has
// reached `receiver`: whatever the partitions carried before the markers has arrived by then.
// False on time-out.
bool AwaitMarkers(MockCluster& cluster, const std::string& topic, int partitions,
                  testing_support::UdpReceiver& receiver,
                  std::chrono::seconds limit = std::chrono::seconds(20));

// Waits until the datagrams of `receivers` together hold, for every partition, every sequence
// number in [from, to); gives what is still missing per partition at the deadline.
std::map<int, std::set<int>> AwaitRange(const std::vector<testing_support::UdpReceiver*>& receivers,
                                        int partitions, int from, int to,
                                        std::chrono::seconds limit);
std::string Describe(const std::map<int, std::set<int>>& missing);

// A group name of the running test's own.
std::string UniqueGroup(const std::string& stem);

// Two members share the topic; one is killed. Its session expires and the survivor takes
// every partition: everything produced after the kill reaches the survivor within the session
// time-out plus the rebalance, and no fetch fails here, so no fetch back-off applies. Runs
// `rounds` rounds, each on a cluster of its own, with instances of `instance`.
void SurvivorOfAKilledMemberConsumesEveryPartition(Instance instance, int rounds,
                                                   std::chrono::seconds take_over_limit);

}  // namespace kafka_test
