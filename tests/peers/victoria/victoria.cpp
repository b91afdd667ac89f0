/*
 * Starts a VictoriaMetrics server as a child process and queries it by running curl as further
 * child processes. The constructor launches the server, learns which port it got, and polls the
 * health page before a test may use it. Counting samples goes through the export request, which
 * flushes first, and then through a plain text scan of each exported line instead of a JSON
 * parser. A failed request becomes nullopt in Curl and is passed up unchanged.
 */
#include "victoria.hpp"

#include <signal.h>

#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

constexpr const char* kVictoria = "/usr/bin/victoria-metrics";
constexpr const char* kCurl = "/usr/bin/curl";

// The number of values in one line of /api/v1/export: {"metric":{...},"values":[v,...],...}.
int64_t ValuesInLine(const std::string& line) {
  const size_t open = line.find("\"values\":[");
  if (open == std::string::npos) return 0;
  const size_t close = line.find(']', open);
  // The searched text is 10 characters long, so open + 10 is the first character after the
  // bracket; a closing bracket right there means an empty array.
  if (close == std::string::npos || close == open + 10) return 0;
  int64_t commas = 0;
  for (size_t i = open + 10; i < close; ++i) commas += line[i] == ',';
  // Values are separated by commas: [4,5,6] holds two commas and gives 3.
  return commas + 1;
}

}  // namespace

Victoria::Victoria() {
  server_.emplace(Process::Options{
      .argv = {kVictoria, "-httpListenAddr=127.0.0.1:0",
               "-storageDataPath=" + (dir_.path() / "data").string(), "-retentionPeriod=100y",
               "-search.latencyOffset=0s", "-loggerLevel=WARN"},
      .cwd = dir_.path(),
      .output_dir = dir_.path(),
  });
  std::vector<int> ports = WaitForListeningPorts(*server_, 1, std::chrono::seconds(30));
  if (!ports.empty()) http_port_ = ports.front();
  // Without a port the && skips the health poll, so that failure does not cost another 30 seconds.
  const bool up = http_port_ != 0 && Eventually(
                                         [&] {
                                           auto body = Curl({base_url() + "/health"});
                                           return body && body->find("OK") != std::string::npos;
                                         },
                                         std::chrono::seconds(30));
  if (!up) {
    // The log must be read before the reset, because Log returns an empty string once server_ is
    // empty.
    std::string log = Log();
    server_.reset();
    throw std::runtime_error("victoria-metrics did not come up:\n" + log);
  }
}

Victoria::~Victoria() {
  if (!server_) return;
  server_->Signal(SIGTERM);
  // SIGTERM gives the server up to 10 seconds to exit by itself before it is killed.
  if (!server_->Wait(std::chrono::seconds(10))) server_->Kill();
}

std::string Victoria::Log() const {
  return server_ ? server_->Stdout() + server_->Stderr() : std::string();
}

std::optional<std::string> Victoria::Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {kCurl, "-sS", "--fail", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process curl({.argv = argv});
  // This wait is longer than curl's own 10 second limit, so a slow request normally ends with
  // curl's error status.
  std::optional<int> status = curl.Wait(std::chrono::seconds(15));
  // An empty status, meaning curl did not finish in time, also compares unequal to 0 and gives
  // nullopt.
  if (status != 0) return std::nullopt;
  return curl.Stdout();
}

std::optional<std::string> Victoria::Export(const std::string& name) {
  // Points written in the last second or so sit in an in-memory buffer until flushed.
  if (!Curl({base_url() + "/internal/force_flush"})) return std::nullopt;
  return Curl({base_url() + "/api/v1/export", "--data-urlencode", "match[]=" + name});
}

std::optional<int64_t> Victoria::CountSamples(const std::string& name) {
  std::optional<std::string> body = Export(name);
  if (!body) return std::nullopt;
  int64_t count = 0;
  size_t start = 0;
  while (start < body->size()) {
    size_t end = body->find('\n', start);
    // The last line may lack a newline; it then runs to the end of the body.
    if (end == std::string::npos) end = body->size();
    count += ValuesInLine(body->substr(start, end - start));
    start = end + 1;
  }
  return count;
}

}  // namespace testing_support
