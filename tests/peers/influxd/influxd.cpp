#include "influxd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

constexpr const char* kInfluxd = "/usr/bin/influxd";
constexpr const char* kCurl = "/usr/bin/curl";

// True once something else holds the UDP port on 127.0.0.1.
bool UdpPortTaken(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

}  // namespace

Influxd::Influxd(Options options) {
  const int rpc_port = FreeTcpPort();
  http_port_ = FreeTcpPort();
  udp_port_ = FreeUdpPort();
  const std::string root = dir_.path().string();
  const std::filesystem::path config = dir_.path() / "influxdb.conf";
  {
    std::ofstream out(config);
    out << "reporting-disabled = true\n"
        << "bind-address = \"127.0.0.1:" << rpc_port << "\"\n"
        << "[meta]\n  dir = \"" << root << "/meta\"\n"
        << "[data]\n  dir = \"" << root << "/data\"\n  wal-dir = \"" << root << "/wal\"\n"
        << "  query-log-enabled = false\n"
        << "[monitor]\n  store-enabled = false\n"
        << "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" << http_port_ << "\"\n"
        << "  log-enabled = false\n"
        << "[[udp]]\n  enabled = true\n  bind-address = \"127.0.0.1:" << udp_port_ << "\"\n"
        << "  database = \"" << options.udp_database << "\"\n"
        << "  batch-size = 1\n  batch-timeout = \"10ms\"\n";
  }
  server_.emplace(Process::Options{
      .argv = {kInfluxd, "-config", config.string()},
      .env_set = {{"HOME", root}},
      .cwd = dir_.path(),
      .output_dir = dir_.path(),
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool up = false;
  while (std::chrono::steady_clock::now() < deadline && server_->Running()) {
    auto ping = Curl({"-o", "/dev/null", "-w", "%{http_code}",
                      "http://127.0.0.1:" + std::to_string(http_port_) + "/ping"});
    if (ping && *ping == "204" && UdpPortTaken(udp_port_)) {
      up = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    std::string log = Log();
    server_.reset();
    throw std::runtime_error("influxd did not come up:\n" + log);
  }
}

Influxd::~Influxd() {
  if (!server_) return;
  server_->Signal(SIGTERM);
  if (!server_->Wait(std::chrono::seconds(10))) server_->Kill();
}

std::string Influxd::Log() const {
  return server_ ? server_->Stdout() + server_->Stderr() : std::string();
}

std::optional<std::string> Influxd::Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process curl({.argv = argv});
  std::optional<int> status = curl.Wait(std::chrono::seconds(15));
  if (status != 0) return std::nullopt;
  return curl.Stdout();
}

std::optional<std::string> Influxd::Query(const std::string& statement, const std::string& db) {
  std::vector<std::string> args = {"-G",
                                   "http://127.0.0.1:" + std::to_string(http_port_) + "/query",
                                   "--data-urlencode", "q=" + statement};
  if (!db.empty()) {
    args.push_back("--data-urlencode");
    args.push_back("db=" + db);
  }
  return Curl(args);
}

std::optional<std::string> Influxd::Execute(const std::string& statement) {
  return Curl({"-X", "POST", "http://127.0.0.1:" + std::to_string(http_port_) + "/query",
               "--data-urlencode", "q=" + statement});
}

}  // namespace testing_support
