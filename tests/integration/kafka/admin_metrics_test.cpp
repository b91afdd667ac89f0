// The admin listener of the real binary as operators use it: its /metrics pass promtool, a real
// Prometheus scrapes them, and its /readyz follows the consumer into its group.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "instance.hpp"
#include "mock_cluster.hpp"
#include "support.hpp"

namespace {

using namespace kafka_test;
using testing_support::Eventually;
using testing_support::Process;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr char kTopic[] = "traces";
constexpr char kCurl[] = "/usr/bin/curl";

// The body of GET http://127.0.0.1:<port><path>, with the status code first on its own line.
std::optional<std::string> Get(int port, const std::string& path) {
  // Without -f, curl exits with 0 on a 404 or 503 too, so those answers come back like a 200;
  // nullopt means that the exchange itself failed.
  Process curl({.argv = {kCurl, "-s", "-w", "\n%{http_code}", "--max-time", "10",
                         "http://127.0.0.1:" + std::to_string(port) + path}});
  if (curl.Wait(15s) != 0) return std::nullopt;
  std::string out = curl.Stdout();
  // The last newline is the one -w wrote. The body "ok\n" arrives as "ok\n\n200" and leaves as
  // "200\nok\n".
  const size_t cut = out.rfind('\n');
  return out.substr(cut + 1) + "\n" + out.substr(0, cut);
}

// The service is told to bind port 0, so the port it really got is read from its log line. A
// result of 0 means that the line did not come within 20 seconds or had another form; callers
// assert against it before using the port.
int AdminPort(Process& service) {
  if (!service.WaitForStderr(" admin listener on ", 20s)) return 0;
  std::smatch m;
  const std::string err = service.Stderr();
  if (!std::regex_search(err, m, std::regex(R"(admin listener on \S+ \(port (\d+)\))"))) return 0;
  return std::stoi(m[1]);
}

// The sum of every sample of `family` in a scrape.
double Sum(const std::string& scrape, const std::string& family) {
  double sum = 0;
  // The whole line must match, with only labels or a blank after the name, so a longer name with
  // the same beginning is not counted, nor are HELP and TYPE lines. The family goes into the
  // pattern unescaped. A family without samples sums to 0.
  const std::regex sample("^" + family + R"((\{[^}]*\})? (\S+)$)");
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, sample)) sum += std::stod(m[2]);
  }
  return sum;
}

// A Prometheus server of the test's own, with its configuration and data in a temporary directory,
// scraping one target every second. The constructor blocks until the server reports its port;
// port() stays 0 if that fails, so check it before calling Query.
class Prometheus {
 public:
  explicit Prometheus(int target_port) {
    const std::string config = (dir_.path() / "prometheus.yml").string();
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the server starts and reads it.
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n"
                          << "scrape_configs:\n  - job_name: mirabelt\n"
                          << "    static_configs:\n      - targets: ['127.0.0.1:" << target_port
                          << "']\n";
    process_.emplace(
        Process::Options{.argv = {"/usr/bin/prometheus", "--config.file=" + config,
                                  "--storage.tsdb.path=" + (dir_.path() / "data").string(),
                                  "--web.listen-address=127.0.0.1:0"},
                         .cwd = dir_.path()});
    // It says where it listens once it has bound port 0.
    if (process_->WaitForStderr("msg=\"Listening on\"", 30s)) {
      std::smatch m;
      const std::string err = process_->Stderr();
      if (std::regex_search(err, m,
                            std::regex(R"(msg="Listening on" address=127\.0\.0\.1:(\d+))"))) {
        port_ = std::stoi(m[1]);
      }
    }
  }
  int port() const { return port_; }
  Process& process() { return *process_; }
  // The value of an instant query with one result; nullopt while it has none.
  std::optional<double> Query(const std::string& expr) {
    // -G moves the encoded expression into the query string, so the braces and quotes of
    // up{job="mirabelt"} survive the trip.
    Process curl({.argv = {kCurl, "-s", "--max-time", "10", "-G",
                           "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query",
                           "--data-urlencode", "query=" + expr}});
    if (curl.Wait(15s) != 0) return std::nullopt;
    std::smatch m;
    const std::string body = curl.Stdout();
    // A result holds a pair such as "value":[1700000000.1,"100"], time stamp first and the sample
    // in quotes, here 100. An empty result has no such pair and gives nullopt. The raw string
    // needs its own delimiter because the pattern contains a parenthesis followed by a quote.
    if (!std::regex_search(body, m, std::regex(R"re("value":\[[0-9.]+,"([^"]+)"\])re"))) {
      return std::nullopt;
    }
    return std::stod(m[1]);
  }

 private:
  TempDir dir_;
  // Optional because the process can start only once the constructor has written the
  // configuration. Declared after dir_, so it is destroyed before the directory it works in.
  std::optional<Process> process_;
  int port_ = 0;
};

TEST(AdminListener, PrometheusScrapesTheCountersOfTheMessagesProcessed) {
  constexpr int kPartitions = 2;
  constexpr int kMessages = 100;
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, kPartitions}}});
  Service service(cluster.bootstrap(), kTopic, UniqueGroup("admin"), Instance::kMirabelt,
                  {{"MIRABELT_ADMIN_ADDR", "127.0.0.1:0"}});
  const int admin = AdminPort(service.process());
  ASSERT_NE(admin, 0) << service.process().Stderr();
  ASSERT_EQ(AwaitOwners(cluster, kTopic, kPartitions, {&service.udp()}, false),
            std::vector<int>(kPartitions, 0));
  EXPECT_EQ(Get(admin, "/readyz"), "200\nok\n");
  EXPECT_EQ(Get(admin, "/healthz"), "200\nok\n");
  EXPECT_THAT(Get(admin, "/duration").value_or(""), testing::StartsWith("404\n"));

  for (int p = 0; p < kPartitions; ++p) {
    std::vector<std::string> values;
    for (int seq = 0; seq < kMessages / kPartitions; ++seq) values.push_back(OneSpan(p, seq));
    cluster.Produce(kTopic, p, values);
  }
  AwaitData(service.udp(), kMessages);
  ASSERT_TRUE(AwaitMarkers(cluster, kTopic, kPartitions, service.udp()));
  // Every message the service was given has been processed: the counters stand still now, once
  // the last marks are counted.
  std::string scrape;
  // Holds the sum of the previous scrape, so the wait ends only when two scrapes in a row agree at
  // 100 or more: sums of 60, 104 and 104 end it at the third. The first scrape cannot end it,
  // since a sum equal to the initial 0 is below 100. The sum may pass 100 because the markers are
  // counted too.
  double processed = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::optional<std::string> got = Get(admin, "/metrics");
    if (!got || !got->starts_with("200\n")) return false;
    scrape = got->substr(4);
    const double now = Sum(scrape, "mirabelt_kafka_messages_total");
    const bool still = now == processed;
    processed = now;
    return still && now >= kMessages;
  }));
  EXPECT_GE(processed, kMessages);
  EXPECT_EQ(Sum(scrape, "mirabelt_build_info"), 1);

  TempDir dir;
  const std::string file = (dir.path() / "metrics.txt").string();
  std::ofstream(file) << scrape;
  // promtool reads the metrics from standard input, hence the shell and its redirection.
  Process promtool({.argv = {"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + file}});
  EXPECT_EQ(promtool.Wait(30s), 0) << promtool.Stdout() << promtool.Stderr();

  Prometheus prometheus(admin);
  ASSERT_NE(prometheus.port(), 0) << prometheus.process().Stderr();
  // An empty optional never equals a number, so a query without a result yet just polls on.
  EXPECT_TRUE(Eventually([&] { return prometheus.Query("up{job=\"mirabelt\"}") == 1.0; }, 60s));
  // Exact equality can be asked for only because the counters were seen to stand still above.
  EXPECT_TRUE(Eventually(
      [&] { return prometheus.Query("sum(mirabelt_kafka_messages_total)") == processed; }, 60s))
      << "prometheus holds " << prometheus.Query("sum(mirabelt_kafka_messages_total)").value_or(-1)
      << ", the service counted " << processed;
}

TEST(AdminListener, NotReadyWhileNoBrokerAnswersAndSaysWhy) {
  testing_support::RefusingTcpPort no_broker;
  Service service("127.0.0.1:" + std::to_string(no_broker.port()), kTopic, UniqueGroup("ready"),
                  Instance::kMirabelt, {{"MIRABELT_ADMIN_ADDR", "127.0.0.1:0"}});
  // Finding the port already shows that the listener comes up without a broker.
  const int admin = AdminPort(service.process());
  ASSERT_NE(admin, 0) << service.process().Stderr();
  // Alive, but not ready: the consumer is no member of any group (which reason, at which stage,
  // the consumer loop's own tests show).
  EXPECT_EQ(Get(admin, "/healthz"), "200\nok\n");
  EXPECT_THAT(Get(admin, "/readyz").value_or(""), testing::StartsWith("503\nkafka: "));
}

}  // namespace
