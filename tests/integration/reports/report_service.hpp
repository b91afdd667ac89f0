#pragma once
// The real mirabelt binary as the report tests run it: against a given Redis and SMTP server,
// with a Kafka broker address that refuses connections, in a folder of its own, listening on a
// port of its choosing (-port 0); plus a raw HTTP exchange with it and the seed data of the
// report tests.
//
// Thread safety: a ReportService belongs to one test thread; Exchange may run in many threads.

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "redis_server.hpp"
#include "smtp_peers.hpp"
#include "support.hpp"

namespace testing_support {

inline constexpr char kDurationTo[] = "ops@example.com";
inline constexpr char kCounterTo[] = "ops@example.com, dev@example.com";

struct ReportServiceOptions {
  // Given as -redisServer; empty: not given (MIRABELT_REDIS_SERVER in `env`, or the default).
  std::string redis_address;
  // The SMTP server; `mail_server` overrides its address (e.g. a port where nothing listens).
  const SmtpServer* smtp = nullptr;
  std::string mail_server;
  std::string counter_to = kCounterTo;
  std::vector<std::string> args;           // more options, e.g. "-quartz"
  std::map<std::string, std::string> env;  // more variables, e.g. TZ and the fake clock
  std::vector<std::string> prefix;         // a command the binary runs under, e.g. prlimit
};

class ReportService {
 public:
  // Starts the binary and waits until it listens for HTTP connections. Throws
  // std::runtime_error when it does not.
  explicit ReportService(const ReportServiceOptions& options);

  int port() const { return port_; }
  // The admin listener's port when the options set MIRABELT_ADMIN_ADDR; else 0.
  int admin_port() const { return admin_port_; }
  Process& process() { return *process_; }
  // Its working folder, where mirabelt.log is.
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Threads of the process now (from /proc).
  int Threads() const;

 private:
  TempDir dir_;
  RefusingTcpPort no_broker_;
  int port_ = 0;
  int admin_port_ = 0;
  std::unique_ptr<Process> process_;
};

// Sends `request` (a whole HTTP/1.1 request) on a new connection and returns every byte the
// server sent until it closed the connection: empty when it closed without an answer.
std::string Exchange(int port, const std::string& request);

// Exchange on a thread of its own (started through the fault layer); the future holds the
// answer, or the exception Exchange threw.
std::future<std::string> ExchangeAsync(int port, const std::string& request);

// The body of an HTTP answer (after the blank line); the whole answer when it has no blank line.
std::string AnswerBody(const std::string& answer);

// "<method> <target> HTTP/1.1" with `headers` (each "Name: value") and Connection: close.
std::string HttpRequest(const std::string& method, const std::string& target,
                        const std::vector<std::string>& headers = {});

inline constexpr char kExampleDay[] = "20190102";

// The latency sets of the worked example (duration:order-service:<day> and
// duration:user-service:<day>), the call-count set counter:order-service:<day>, and keys of
// another day (20190103).
void SeedReports(RedisServer& redis, const std::string& day = kExampleDay);

// The latency report of `day` for the seed: both sections, in the order the server's scan
// lists the keys, members highest score first.
std::string WorkedExampleBody(RedisServer& redis, const std::string& day = kExampleDay);
inline constexpr char kCounterExampleBody[] =
    "\n系统名称 : order-service\nGET /orders , 次数:5120\n";

}  // namespace testing_support
