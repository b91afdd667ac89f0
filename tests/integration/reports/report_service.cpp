/*
 * Starts the mirabelt binary for a test, finds out which ports it took, and talks to it over plain
 * sockets. The constructor builds the command line and environment, launches the process and
 * returns only once the ports are known, so port() and admin_port() are valid from then on.
 * HttpRequest composes a request that asks for the connection to be closed, and Exchange relies on
 * that close to know where the answer ends. SeedReports and WorkedExampleBody belong together: the
 * expected text is written for exactly the seeded scores, so a change to one needs a change to the
 * other.
 */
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
#include "platform/fault/fault.hpp"

namespace testing_support {
namespace {

// Limits each wait for more bytes; the wait starts anew after every piece received.
constexpr int kAnswerTimeoutMs = 60000;

}  // namespace

ReportService::ReportService(const ReportServiceOptions& options) {
  Process::Options run;
  // Any free port: the port it got is read from /proc once it listens.
  run.argv = options.prefix;
  // Follows the prefix, so that the wrapping command receives the binary and its options as
  // arguments, as in "prlimit --nofile=1024:1024 -- <binary> -port 0".
  for (std::string arg : {MirabeltBinary().string(), std::string("-port"), std::string("0")}) {
    run.argv.push_back(std::move(arg));
  }
  if (!options.redis_address.empty()) {
    run.argv.insert(run.argv.end(), {"-redisServer", options.redis_address});
  }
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
  // The order sets the precedence: mail_server replaces the address taken from smtp, and env,
  // applied last, can replace any variable set above, even with an empty value.
  if (!options.mail_server.empty()) run.env_set["MIRABELT_MAIL_SERVER"] = options.mail_server;
  for (const auto& [name, value] : options.env) run.env_set[name] = value;
  process_ = std::make_unique<Process>(run);
  // With the admin listener on, the report listener is the port that is not the admin's.
  const bool admin_on = options.env.contains("MIRABELT_ADMIN_ADDR");
  // The list of listening ports does not tell which listener owns which, so the admin port is
  // taken from the line the process writes to stderr.
  if (admin_on) {
    std::smatch m;
    const bool said = process_->WaitForStderr(" admin listener on ", 20s);
    // Kept in a named variable because the match results point into this string and are read after
    // the search.
    const std::string err = process_->Stderr();
    if (!said ||
        !std::regex_search(err, m, std::regex(R"(admin listener on \S+ \(port (\d+)\))"))) {
      throw std::runtime_error("mirabelt did not start its admin listener; stderr: " + err);
    }
    admin_port_ = std::stoi(m[1]);
  }
  std::vector<int> ports = WaitForListeningPorts(*process_, admin_on ? 2 : 1);
  // Without an admin listener admin_port_ is still 0, which no listening port has, so nothing is
  // removed.
  std::erase(ports, admin_port_);
  if (ports.size() != 1) {
    throw std::runtime_error("mirabelt did not listen on one port; stderr: " + process_->Stderr());
  }
  port_ = ports.front();
}

// Reads the "Threads:" line of the status file; the label is 8 characters long and stoi skips the
// blanks after it. Gives -1 when the file cannot be read, for example because the process is gone.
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
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return; otherwise SIGPIPE would end the whole test
    // process.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char chunk[4096];
  pollfd p{fd.get(), POLLIN, 0};
  while (::poll(&p, 1, kAnswerTimeoutMs) > 0) {
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    // Both an orderly close and a receive error end the answer, and whatever came before is
    // returned, so a caller may get an empty or partial text instead of an exception.
    if (n <= 0) return answer;
    answer.append(chunk, static_cast<size_t>(n));
  }
  throw std::runtime_error("no end of the answer within a minute: " + answer);
}

std::future<std::string> ExchangeAsync(int port, const std::string& request) {
  // Shared with the task, so the promise outlives this function, which returns before the exchange
  // is done.
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> got = answer->get_future();
  platform::fault::StartTask("client", [answer, port, request] {
    try {
      answer->set_value(Exchange(port, request));
    } catch (...) {
      // Hands the exception to whoever calls get() on the future instead of letting it leave the
      // task.
      answer->set_exception(std::current_exception());
    }
  });
  return got;
}

std::string AnswerBody(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(end + 4);
}

std::string HttpRequest(const std::string& method, const std::string& target,
                        const std::vector<std::string>& headers) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  return request + "Connection: close\r\n\r\n";
}

void SeedReports(RedisServer& redis, const std::string& day) {
  // ZADD takes the score before the member. The scores cover different cases of the latency
  // report: 1200500 is shown as 1200ms and 350000 as 350ms, the fractional 250000.5 is expected as
  // 0ms, and GET /health with 199999 does not appear in the expected text.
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
  // COUNT is far above the handful of seeded keys, so one call covers them all and the returned
  // cursor is not followed. The pattern ends in the day, which leaves out the billing-service key
  // of 20190103.
  RedisAnswer scan = redis.Command({"SCAN", "0", "MATCH", "duration*" + day, "COUNT", "10000"});
  if (scan.error || scan.elements.size() != 2) throw std::runtime_error("scan: " + scan.text);
  // The second element holds the key names and is split at white space, which works because no
  // seeded key contains any. A matching key without a section makes at() throw.
  std::istringstream keys(scan.elements[1]);
  std::string body, key;
  while (keys >> key) body += sections.at(key);
  return body;
}

}  // namespace testing_support
