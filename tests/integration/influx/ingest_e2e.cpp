/*
 * Runs the pieces of an ingestion test as child processes and reads back what each one reports.
 * ProduceBacklog fills the topic, Mirabelt runs the consumer on it, and StoredPoints,
 * CommittedMessages and the two /proc readers give the counts a test compares. EnterPrivateNetwork
 * has to run first, because children and kernel counters belong to the namespace current when they
 * start or are read. Probes that a test polls return an empty optional when there is no answer,
 * while a failed producer or a missing counter throws.
 */
#include "ingest_e2e.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace ingest_test {
namespace {

using testing_support::Process;

bool g_private_network = false;

bool WriteText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as failure and is not
  // continued.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

bool EnterPrivateNetwork() {
  // Read before unshare: inside the new user namespace both calls give the overflow id until the
  // maps are written.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // Map the caller's own ids to root of the new namespace, so it may configure its network.
  WriteText("/proc/self/setgroups", "deny");
  // An unprivileged process may write gid_map only once setgroups is denied, hence the order. For
  // uid 1000 the map reads "0 1000 1": one id, 1000 outside, 0 inside.
  if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are fetched first so that setting IFF_UP keeps the others.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  g_private_network = up;
  return up;
}

bool InPrivateNetwork() { return g_private_network; }

int64_t RcvbufErrors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names)) {
    // Two lines carry this prefix, the column names and then their values; "UdpLite:" does not
    // match it. Both start with the label, so reading them word by word keeps name and value
    // paired.
    if (names.rfind("Udp: ", 0) != 0) continue;
    std::getline(snmp, values);
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoll(value);
    }
  }
  throw std::runtime_error("/proc/net/snmp has no Udp RcvbufErrors");
}

std::optional<int64_t> SocketDrops(pid_t pid, int port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, column, last;
    fields >> slot >> local;
    // The local address is hex ADDR:PORT, so "0100007F:1F99" gives port 8089.
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    while (fields >> column) last = column;
    return std::stoll(last);
  }
  return std::nullopt;
}

Backlog ProduceBacklog(const std::string& bootstrap, const std::string& topic, int partitions,
                       int64_t messages, int spans, const std::string& tag, int64_t first) {
  Process producer(
      {.argv = {(testing_support::BinaryDir() / "bin" / "kafka_backlog").string(), bootstrap, topic,
                std::to_string(partitions), std::to_string(messages), "--spans",
                std::to_string(spans), "--tag", tag, "--first", std::to_string(first)}});
  // An empty result also differs from 0, so a run without an exit status throws as well.
  if (producer.Wait(std::chrono::seconds(120)) != 0) {
    throw std::runtime_error("kafka_backlog failed: " + producer.Stderr());
  }
  std::istringstream out(producer.Stdout());
  std::string ok;
  Backlog backlog;
  // Output that ends before this field leaves -1, which the check below rejects.
  int64_t trimmed = -1;
  out >> ok >> backlog.messages >> backlog.points >> trimmed;
  if (ok != "ok" || trimmed != 0) {
    throw std::runtime_error("kafka_backlog: " + producer.Stdout() + producer.Stderr());
  }
  return backlog;
}

std::optional<int64_t> StoredPoints(testing_support::Influxd& influxd, const std::string& db,
                                    const std::string& where) {
  std::string statement = "SELECT count(value) FROM api_info";
  if (!where.empty()) statement += " WHERE " + where;
  std::optional<std::string> body = influxd.Query(statement, db);
  if (!body || body->find("\"error\"") != std::string::npos) return std::nullopt;
  // {"results":[{"statement_id":0,"series":[{"name":"api_info","columns":["time","count"],
  // "values":[["1970-01-01T00:00:00Z",N]]}]}]}; no series while nothing is stored.
  static const std::regex kCount(R"("values":\[\["[^"]*",(\d+)\]\])");
  std::smatch m;
  // A reply without an error but with no count means nothing is stored yet, so it gives 0, not
  // nullopt.
  if (!std::regex_search(*body, m, kCount)) return 0;
  return std::stoll(m[1]);
}

int64_t CommittedMessages(kafka_test::MockCluster& cluster, const std::string& group,
                          const std::string& topic, int partitions) {
  int64_t sum = 0;
  for (int p = 0; p < partitions; ++p) {
    const int64_t committed = cluster.Committed(group, topic, p);
    // A committed offset is the next one to read, so on a partition consumed from 0, an offset of
    // 5 stands for messages 0 to 4.
    if (committed > 0) sum += committed;
  }
  return sum;
}

Mirabelt::Mirabelt(std::string bootstrap, std::string topic, std::string group,
                   std::map<std::string, std::string> env)
    : bootstrap_(std::move(bootstrap)),
      topic_(std::move(topic)),
      group_(std::move(group)),
      env_(std::move(env)) {
  Start();
}

void Mirabelt::Start() {
  Process::Options options{
      .argv = {testing_support::MirabeltBinary().string(), "-port", "0"},
      .env_set = env_,
      .cwd = dir_.path(),
  };
  // Assigned after env_ is copied in, so these three win over equal names there.
  options.env_set["MIRABELT_BROKERS"] = bootstrap_;
  options.env_set["MIRABELT_KAFKA_TOPIC"] = topic_;
  options.env_set["MIRABELT_KAFKA_GROUP"] = group_;
  process_.emplace(std::move(options));
}

void Mirabelt::Restart() {
  earlier_stdout_ += process_->Stdout();
  earlier_stderr_ += process_->Stderr();
  // Callers may restart after a kill or a clean exit; only a process still running is killed here.
  if (process_->Running()) process_->Kill();
  process_.reset();
  Start();
}

std::string Mirabelt::Stdout() const { return earlier_stdout_ + process_->Stdout(); }
std::string Mirabelt::Stderr() const { return earlier_stderr_ + process_->Stderr(); }

int Mirabelt::AdminPort() {
  if (!process_->WaitForStderr(" admin listener on ", std::chrono::seconds(20))) return 0;
  std::smatch m;
  // Kept in a named string because the match holds iterators into it. Only the current run's
  // output is searched, so a port from before a restart is never returned.
  const std::string err = process_->Stderr();
  if (!std::regex_search(err, m, std::regex(R"(admin listener on \S+ \(port (\d+)\))"))) return 0;
  return std::stoi(m[1]);
}

std::optional<std::string> HttpGet(int port, const std::string& path) {
  Process curl({.argv = {"/usr/bin/curl", "-sS", "--fail", "--max-time", "10",
                         "http://127.0.0.1:" + std::to_string(port) + path}});
  // curl gives up by itself after 10 s, within this wait; --fail turns an HTTP status of 400 or
  // more into a nonzero exit.
  if (curl.Wait(std::chrono::seconds(15)) != 0) return std::nullopt;
  return curl.Stdout();
}

}  // namespace ingest_test
