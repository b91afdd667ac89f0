#pragma once
// The end-to-end ingestion fixture: the real mirabelt binary consuming a backlog from the Kafka
// mock cluster into a real store, and what the store, the broker and the kernel say about it
// afterwards.
//
// Not thread safe: one test thread drives these.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "influxd.hpp"
#include "mock_cluster.hpp"
#include "support.hpp"

namespace ingest_test {

// Moves the calling process into a network namespace of its own (with a user namespace, so no
// privilege is needed) and brings its loopback up. Everything it starts afterwards shares that
// namespace, so /proc/net/snmp counts only what the test does. REQUIRES: no thread runs yet.
// False when the kernel does not allow it; the process is then unchanged.
bool EnterPrivateNetwork();
bool InPrivateNetwork();

// RcvbufErrors of the Udp line of /proc/net/snmp: datagrams the kernel dropped because a
// socket's receive buffer was full.
int64_t RcvbufErrors();
// The drops the kernel counts for process `pid`'s UDP socket on local `port` (the last column
// of /proc/<pid>/net/udp); nullopt when it holds no such socket.
std::optional<int64_t> SocketDrops(pid_t pid, int port);

struct Backlog {
  int64_t messages = 0;
  int64_t points = 0;
};

// Puts `messages` trace messages of `spans` head SERVER spans each over `partitions` partitions
// of `topic` (bin/kafka_backlog), tagged `tag` in their service names and numbered from `first`.
// Throws when a delivery fails or the broker's retention dropped part of it.
Backlog ProduceBacklog(const std::string& bootstrap, const std::string& topic, int partitions,
                       int64_t messages, int spans, const std::string& tag = "svc",
                       int64_t first = 0);

// The points stored in `db`, from `SELECT count(value) FROM api_info` (with `where` appended
// when given); nullopt when influxd does not answer.
std::optional<int64_t> StoredPoints(testing_support::Influxd& influxd, const std::string& db,
                                    const std::string& where = "");

// The sum over the partitions of the offsets the group committed (an uncommitted partition
// counts 0).
int64_t CommittedMessages(kafka_test::MockCluster& cluster, const std::string& group,
                          const std::string& topic, int partitions);

// One mirabelt process with its own working folder, which survives restarts (mirabelt.log is
// kept there). `env` holds the settings besides the three Kafka ones.
class Mirabelt {
 public:
  Mirabelt(std::string bootstrap, std::string topic, std::string group,
           std::map<std::string, std::string> env);
  testing_support::Process& process() { return *process_; }
  // Starts a new process in the same folder, with the same settings; the old one must be gone.
  void Restart();
  std::filesystem::path log_path() const { return dir_.path() / "mirabelt.log"; }
  // Standard output and error of every run so far, in order.
  std::string Stdout() const;
  std::string Stderr() const;
  // The admin listener's port (MIRABELT_ADMIN_ADDR=127.0.0.1:0 must be in `env`); 0 when it
  // does not listen within 20 s.
  int AdminPort();

 private:
  void Start();
  std::string bootstrap_, topic_, group_;
  std::map<std::string, std::string> env_;
  testing_support::TempDir dir_;
  std::string earlier_stdout_, earlier_stderr_;
  std::optional<testing_support::Process> process_;
};

// The body of GET http://127.0.0.1:<port><path>; nullopt when curl fails.
std::optional<std::string> HttpGet(int port, const std::string& path);

}  // namespace ingest_test
