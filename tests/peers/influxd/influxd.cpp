/*
 * Runs a real influxd on loopback ports and talks to its HTTP API through curl. The constructor
 * writes a config, starts the server, waits until it is ready and then creates the admin user and
 * the databases. The HTTP port is read from the server's log and the UDP port from /proc. Restart
 * writes the known HTTP port into the config so that it stays the same, while each start looks up
 * the UDP port again. A start or set-up that fails throws with the server's log in the message.
 */
#include "influxd.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

constexpr const char* kInfluxd = "/usr/bin/influxd";
constexpr const char* kCurl = "/usr/bin/curl";

// The port of the first "Listening on HTTP" line of influxd's log, or 0.
int HttpPortFromLog(const std::string& log) {
  // Static, so that the polling in Start compiles it once. [^\n]* keeps the message and the
  // address on the same log line.
  static const std::regex kLine(R"(msg="Listening on HTTP"[^\n]*addr=127\.0\.0\.1:(\d+))");
  std::smatch m;
  return std::regex_search(log, m, kLine) ? std::stoi(m[1]) : 0;
}

// The local port of a UDP socket that process `pid` holds, as the kernel lists its sockets;
// 0 while it holds none. influxd logs the UDP address as configured, not the port it got.
int UdpPortOf(pid_t pid) {
  std::set<std::string> inodes;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    // A descriptor closed since the listing gives an empty target through `ec` instead of an
    // exception.
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // "socket:[12345]" has 14 characters, so 5 are taken from position 8, which leaves the inode
    // "12345".
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  // This table covers the process's whole network namespace, not just its own sockets, hence the
  // match by inode.
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (inodes.count(inode) == 0) continue;
    // The local address is in hexadecimal: "0100007F:1F90" gives 1F90, which is port 8080.
    return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
  }
  return 0;
}

}  // namespace

Influxd::Influxd(Options options) : options_(std::move(options)) {
  WriteConfig(0);
  bool up = Start();
  if (up && options_.auth_enabled) {
    // The first user may be created without credentials; every later request needs them.
    auto created = Curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(http_port_) + "/query",
                         "--data-urlencode",
                         "q=CREATE USER \"" + options_.admin_user + "\" WITH PASSWORD '" +
                             options_.admin_password + "' WITH ALL PRIVILEGES"});
    // On data kept from an earlier server the user is there already.
    up = created && (created->find("\"error\"") == std::string::npos ||
                     created->find("user already exists") != std::string::npos);
  }
  // Comes after the user is created, because with authentication on these statements need its
  // credentials.
  for (const std::string& db : options_.databases) {
    if (!up) break;
    auto created = Execute("CREATE DATABASE \"" + db + "\"");
    // Without --fail curl exits with 0 even on an HTTP error status, so the body has to be
    // searched for an error.
    up = created && created->find("\"error\"") == std::string::npos;
  }
  if (!up) {
    // The log is copied first, since Log returns nothing once the server object is gone.
    std::string log = Log();
    server_.reset();
    throw std::runtime_error("influxd did not come up:\n" + log);
  }
}

// Rewrites the whole file; the stream is flushed and closed on return, before Start launches the
// server that reads it.
void Influxd::WriteConfig(int http_port) {
  // The config stays in the temporary folder, but a given data_dir lets the data outlive this
  // object.
  const std::string root = options_.data_dir.empty() ? dir_.path().string() : options_.data_dir;
  // Every listener on port 0 at first: influxd reports the ports it got (see above).
  std::ofstream out(dir_.path() / "influxdb.conf");
  out << "reporting-disabled = true\n"
      << "bind-address = \"127.0.0.1:0\"\n"
      << "[meta]\n  dir = \"" << root << "/meta\"\n"
      << "[data]\n  dir = \"" << root << "/data\"\n  wal-dir = \"" << root << "/wal\"\n"
      << "  query-log-enabled = false\n"
      << (options_.max_values_per_tag > 0
              ? "  max-values-per-tag = " + std::to_string(options_.max_values_per_tag) + "\n"
              : std::string())
      << "[monitor]\n  store-enabled = false\n"
      << "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" << http_port << "\"\n"
      << "  log-enabled = false\n"
      << "  auth-enabled = " << (options_.auth_enabled ? "true" : "false") << "\n"
      << "[[udp]]\n  enabled = true\n  bind-address = \"127.0.0.1:0\"\n"
      << "  database = \"" << options_.udp_database << "\"\n"
      << "  batch-size = " << options_.udp_batch_size << "\n  batch-timeout = \"10ms\"\n";
  if (options_.udp_read_buffer > 0) out << "  read-buffer = " << options_.udp_read_buffer << "\n";
}

bool Influxd::Start() {
  const std::filesystem::path config = dir_.path() / "influxdb.conf";
  // A restart keeps the HTTP port (written into the config); each run's output is its own.
  udp_port_ = 0;
  server_.emplace(Process::Options{
      .argv = {kInfluxd, "-config", config.string()},
      .env_set = {{"HOME", dir_.path().string()}},
      .cwd = dir_.path(),
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends early when the process exits, so a server that refuses its config does not cost the full
  // thirty seconds.
  while (std::chrono::steady_clock::now() < deadline && server_->Running()) {
    // Only the first start reads the log for this; on a restart the port is already known.
    if (http_port_ == 0) http_port_ = HttpPortFromLog(Log());
    // The UDP listener starts after HTTP; a ping that answers and a bound UDP socket mean up.
    if (http_port_ != 0) {
      // The body is discarded and -w prints the status code alone. While nothing listens yet curl
      // fails, Curl returns nullopt and the loop tries again.
      auto ping = Curl({"-o", "/dev/null", "-w", "%{http_code}",
                        "http://127.0.0.1:" + std::to_string(http_port_) + "/ping"});
      if (ping && *ping == "204") udp_port_ = UdpPortOf(server_->pid());
      if (udp_port_ != 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string Influxd::WriteUrl(const std::string& db) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + "/write?db=" + db;
}

// http_port_ is kept for Restart. A second call finds no server and does nothing.
void Influxd::Kill() {
  if (server_) server_->Kill();
  server_.reset();
}

void Influxd::Restart() {
  Kill();
  // The data folders are the same as before, so the new process opens what the old one had stored.
  WriteConfig(http_port_);
  if (!Start()) {
    std::string log = Log();
    server_.reset();
    throw std::runtime_error("influxd did not come up again:\n" + log);
  }
}

Influxd::~Influxd() {
  if (!server_) return;
  // SIGTERM lets influxd shut down in order; it is killed only if it is still running after ten
  // seconds.
  server_->Signal(SIGTERM);
  if (!server_->Wait(std::chrono::seconds(10))) server_->Kill();
}

std::string Influxd::Log() const {
  return server_ ? server_->Stdout() + server_->Stderr() : std::string();
}

std::optional<std::string> Influxd::Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "10"};
  if (options_.auth_enabled) {
    argv.insert(argv.end(), {"-u", options_.admin_user + ":" + options_.admin_password});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  Process curl({.argv = argv});
  // Longer than curl's own limit of ten seconds, so that a slow request normally ends by curl's
  // own timeout.
  std::optional<int> status = curl.Wait(std::chrono::seconds(15));
  // An empty status, from a curl that did not finish in time, also differs from 0, so it gives
  // nullopt as a failed run does.
  if (status != 0) return std::nullopt;
  return curl.Stdout();
}

std::optional<std::string> Influxd::Query(const std::string& statement, const std::string& db) {
  // -G moves the encoded fields into the URL of a GET request, which suits statements that only
  // read.
  std::vector<std::string> args = {"-G",
                                   "http://127.0.0.1:" + std::to_string(http_port_) + "/query",
                                   "--data-urlencode", "q=" + statement};
  if (!db.empty()) {
    args.push_back("--data-urlencode");
    args.push_back("db=" + db);
  }
  return Curl(args);
}

// Sent as a POST, which InfluxDB expects for statements that change something, such as CREATE
// DATABASE.
std::optional<std::string> Influxd::Execute(const std::string& statement) {
  return Curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(http_port_) + "/query",
               "--data-urlencode", "q=" + statement});
}

}  // namespace testing_support
