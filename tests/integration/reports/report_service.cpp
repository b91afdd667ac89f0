#include "report_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/base/unique_fd.hpp"

namespace testing_support {
namespace {

constexpr int kAnswerTimeoutMs = 60000;

}  // namespace

ReportService::ReportService(const ReportServiceOptions& options) {
  Process::Options run;
  // Any free port: the port it got is read from /proc once it listens.
  run.argv = {MirabeltBinary().string(), "-port", "0", "-redisServer", options.redis_address};
  run.argv.insert(run.argv.end(), options.args.begin(), options.args.end());
  run.cwd = dir_.path();
  run.env_set = {
      {"MIRABELT_BROKERS", no_broker_.address()},
      {"MIRABELT_DURATION_MAIL_TO", kDurationTo},
      {"MIRABELT_COUNTER_MAIL_TO", options.counter_to},
  };
  if (options.smtp != nullptr) {
    run.env_set["MIRABELT_MAIL_SERVER"] = "127.0.0.1:" + std::to_string(options.smtp->port());
    run.env_set["MIRABELT_MAIL_USER"] = options.smtp->user();
    run.env_set["MIRABELT_MAIL_PASSWORD"] = options.smtp->password();
    run.env_set["MIRABELT_MAIL_FROM"] = options.smtp->user();
    run.env_set["MIRABELT_MAIL_CA_FILE"] = options.smtp->ca_file();
  }
  if (!options.mail_server.empty()) run.env_set["MIRABELT_MAIL_SERVER"] = options.mail_server;
  for (const auto& [name, value] : options.env) run.env_set[name] = value;
  process_ = std::make_unique<Process>(run);
  const bool admin = options.env.contains("MIRABELT_ADMIN_ADDR");
  const std::vector<int> ports = WaitForListeningPorts(*process_, admin ? 2 : 1);
  if (ports.size() != (admin ? 2u : 1u)) {
    throw std::runtime_error("mirabelt did not listen on its ports; stderr: " + process_->Stderr());
  }
  port_ = ports.front();
  if (admin) {
    // The admin listener names its port on standard error; the other port is the reports'.
    std::smatch m;
    const std::string err =
        process_->WaitForStderr(" admin listener on ", 20s) ? process_->Stderr() : std::string();
    if (!std::regex_search(err, m, std::regex(R"(admin listener on \S+ \(port (\d+)\))"))) {
      throw std::runtime_error("no admin listener line; stderr: " + err);
    }
    admin_port_ = std::stoi(m[1].str());
    port_ = ports[0] == admin_port_ ? ports[1] : ports[0];
  }
}

int ReportService::Threads() const {
  std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

std::string Exchange(int port, const std::string& request) {
  platform::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char chunk[4096];
  pollfd p{fd.get(), POLLIN, 0};
  while (::poll(&p, 1, kAnswerTimeoutMs) > 0) {
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return answer;
    answer.append(chunk, static_cast<size_t>(n));
  }
  throw std::runtime_error("no end of the answer within a minute: " + answer);
}

std::string HttpRequest(const std::string& method, const std::string& target,
                        const std::vector<std::string>& headers) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  return request + "Connection: close\r\n\r\n";
}

void SeedReports(RedisServer& redis, const std::string& day) {
  redis.Pipeline({
      {"ZADD", "duration:order-service:" + day, "350000", "GET /orders", "1200500", "POST /orders",
       "199999", "GET /health"},
      {"ZADD", "duration:user-service:" + day, "250000.5", "GET /users/login"},
      {"ZADD", "duration:billing-service:20190103", "900000", "GET /bills"},
      {"ZADD", "counter:order-service:" + day, "5120", "GET /orders"},
      {"ZADD", "counter:billing-service:20190103", "7", "GET /bills"},
  });
}

std::string WorkedExampleBody(RedisServer& redis, const std::string& day) {
  const std::map<std::string, std::string> sections = {
      {"duration:order-service:" + day,
       "\n系统名称 : order-service\nPOST /orders , 耗时:1200ms\nGET /orders , 耗时:350ms\n"},
      {"duration:user-service:" + day, "\n系统名称 : user-service\nGET /users/login , 耗时:0ms\n"},
  };
  RedisAnswer scan = redis.Command({"SCAN", "0", "MATCH", "duration*" + day, "COUNT", "10000"});
  if (scan.error || scan.elements.size() != 2) throw std::runtime_error("scan: " + scan.text);
  std::istringstream keys(scan.elements[1]);
  std::string body, key;
  while (keys >> key) body += sections.at(key);
  return body;
}

}  // namespace testing_support
