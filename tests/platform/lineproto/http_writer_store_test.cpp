// The HTTP writer against the real stores: influxd 1.6 with authentication, and
// victoria-metrics on InfluxDB 2.x's path. Points are counted in the store.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "influxd.hpp"
#include "platform/lineproto/http_writer.hpp"
#include "support.hpp"

namespace platform::lineproto {
namespace {

using testing_support::Eventually;
using testing_support::Influxd;
using testing_support::Process;
using Kind = WriteOutcome::Kind;

constexpr const char* kDatabase = "traces";

// `count` lines of one series each of a few, with distinct nanosecond times from `first_ns`.
std::string Lines(int count, int64_t first_ns, int first_value = 0) {
  // The path tag cycles through seven values. influxd overwrites a point that has the same series
  // and time, so the times rise by one per line, and callers must pass ranges that don't overlap
  // or the stored count could fall short. Lines(2, 100) gives "api_info,path=/p0,sysName=s value=0
  // 100" and "api_info,path=/p1,sysName=s value=1 101".
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += "api_info,path=/p" + std::to_string(i % 7) +
             ",sysName=s value=" + std::to_string(first_value + i) + " " +
             std::to_string(first_ns + i) + "\n";
  }
  return lines;
}

// The count(value) of api_info, or -1 when the answer holds none.
int64_t StoredCount(Influxd& influxd) {
  auto answer = influxd.Query("SELECT count(value) FROM api_info", kDatabase);
  // Picks N out of "values":[["<time>",N]], which fits an answer of a single row. A database
  // without such points answers with no row, hence -1 and not 0.
  static const std::regex kCount(R"re("values":\[\["[^"]*",(\d+)\]\])re");
  std::smatch m;
  if (!answer || !std::regex_search(*answer, m, kCount)) return -1;
  return std::stoll(m[1]);
}

TEST(HttpWriterInfluxd, BasicAuthAndGzipStoreEveryPoint) {
  Influxd influxd({.auth_enabled = true, .databases = {kDatabase}});
  for (const bool gzip : {true, false}) {
    SCOPED_TRACE(gzip);
    HttpWriterOptions options;
    options.url = ParseWriteUrl(influxd.WriteUrl(kDatabase)).value();
    options.user = influxd.options().admin_user;
    options.password = influxd.options().admin_password;
    options.gzip = gzip;
    HttpWriter writer(options);
    // Both passes write the same series, so their times start 100 s apart. One pass spans 3 * 2000
    // = 6000 ns, so the second can't overwrite points of the first.
    const int64_t base = gzip ? 1'700'000'000'000'000'000 : 1'700'000'100'000'000'000;
    for (int batch = 0; batch < 3; ++batch) {
      const WriteOutcome outcome = writer.Write(Lines(2000, base + batch * 2000));
      ASSERT_EQ(outcome.kind, Kind::kStored) << outcome.text;
      EXPECT_EQ(outcome.status, 204);
    }
    EXPECT_EQ(writer.connections_opened(), 1u);
  }
  // 2 encodings * 3 batches * 2000 lines.
  EXPECT_EQ(StoredCount(influxd), 12000);
}

TEST(HttpWriterInfluxd, KilledStoreLosesNothingAcknowledged) {
  // Declared before the store so that it outlives both servers; the second one finds the first
  // one's files in it.
  testing_support::TempDir data;
  const Influxd::Options influx_options{
      .auth_enabled = true, .databases = {kDatabase}, .data_dir = data.path().string()};
  std::optional<Influxd> influxd(std::in_place, influx_options);
  HttpWriterOptions options;
  options.url = ParseWriteUrl(influxd->WriteUrl(kDatabase)).value();
  options.user = influxd->options().admin_user;
  options.password = influxd->options().admin_password;
  HttpWriter writer(options);
  const WriteOutcome before = writer.Write(Lines(3000, 1'700'000'000'000'000'000));
  ASSERT_EQ(before.kind, Kind::kStored) << before.text;
  influxd->Kill();
  // The kept-alive connection is gone with the store.
  const WriteOutcome down = writer.Write(Lines(10, 1'700'000'000'000'003'000));
  // No answer came, so the status is 0 and the text starts with "influx: ", where an answered
  // failure starts with "HTTP <status>: ". kRetry leaves the ten lines to the caller.
  EXPECT_EQ(down.kind, Kind::kRetry);
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.text.rfind("influx: ", 0), 0u) << down.text;
  // A new server on the same data holds every acknowledged point (it replays its WAL).
  influxd.emplace(influx_options);
  // The ten lines written while the store was down have times of their own, so had they been
  // stored the count would be 3010.
  EXPECT_EQ(StoredCount(*influxd), 3000);
}

TEST(HttpWriterInfluxd, WrongPasswordIsRetriedAndNeverShown) {
  Influxd influxd({.auth_enabled = true, .databases = {kDatabase}});
  const std::string password = "wr0ng-Secret";
  for (const bool in_url : {false, true}) {
    HttpWriterOptions options;
    std::string url = influxd.WriteUrl(kDatabase);
    // find("//") + 2 is where the host begins, so the credentials land between scheme and host.
    // The options' own user and password stay unset in this pass, which leaves the URL as their
    // only source.
    if (in_url) url.insert(url.find("//") + 2, "admin:" + password + "@");
    options.url = ParseWriteUrl(url).value();
    if (!in_url) {
      options.user = "admin";
      options.password = password;
    }
    HttpWriter writer(options);
    const WriteOutcome outcome = writer.Write(Lines(10, 1'700'000'000'000'000'000));
    EXPECT_EQ(outcome.kind, Kind::kRetry);
    EXPECT_EQ(outcome.status, 401);
    EXPECT_EQ(outcome.text, "HTTP 401: authorization failed");
    EXPECT_EQ(outcome.text.find(password), std::string::npos);
  }
}

TEST(HttpWriterInfluxd, PartialWriteCountsTheDroppedPoints) {
  // influxd checks the limit against the values it holds before a request: five values of tag
  // "path" are stored, then a request with seven new values is refused, all seven counted.
  Influxd influxd({.auth_enabled = true, .databases = {kDatabase}, .max_values_per_tag = 5});
  HttpWriterOptions options;
  options.url = ParseWriteUrl(influxd.WriteUrl(kDatabase)).value();
  options.user = influxd.options().admin_user;
  options.password = influxd.options().admin_password;
  HttpWriter writer(options);
  // One line for each i in [from, to), each with its own path value, so lines and tag values are
  // equal in number: lines(5, 12) holds /p5 to /p11, seven of them.
  auto lines = [](int from, int to, int64_t t) {
    std::string out;
    for (int i = from; i < to; ++i) {
      out += "api_info,path=/p" + std::to_string(i) + " value=1 " + std::to_string(t + i) + "\n";
    }
    return out;
  };
  ASSERT_EQ(writer.Write(lines(0, 5, 1'700'000'000'000'000'000)).kind, Kind::kStored);
  const WriteOutcome outcome = writer.Write(lines(5, 12, 1'700'000'001'000'000'000));
  EXPECT_EQ(outcome.kind, Kind::kRefused);
  EXPECT_EQ(outcome.status, 400);
  EXPECT_EQ(outcome.dropped, 7);
  EXPECT_EQ(outcome.text.rfind("HTTP 400: partial write: max-values-per-tag limit exceeded", 0), 0u)
      << outcome.text;
  EXPECT_EQ(StoredCount(influxd), 5);
}

// A private victoria-metrics on a loopback port, with data older than a month kept (its default
// retention), so that fixed test times are stored.
class VictoriaMetrics {
 public:
  VictoriaMetrics() {
    // Port 0 lets the system choose a free port, so the constructor has to learn it from the
    // listening process afterwards. The zero latency offset lets queries see points with very
    // recent times.
    server_.emplace(
        Process::Options{.argv = {"/usr/bin/victoria-metrics", "-httpListenAddr=127.0.0.1:0",
                                  "-storageDataPath=" + (dir_.path() / "data").string(),
                                  "-retentionPeriod=100y", "-search.latencyOffset=0s"},
                         .output_dir = dir_.path()});
    const std::vector<int> ports = testing_support::WaitForListeningPorts(*server_);
    if (ports.empty()) throw std::runtime_error("victoria-metrics did not come up");
    port_ = ports.front();
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Lines of /api/v1/export for every series, after a flush of what was just written.
  std::string Export() {
    Curl({"-X", "POST", Url("/internal/force_flush")});
    return Curl({Url("/api/v1/export"), "--data-urlencode", "match[]={__name__=~\".+\"}",
                 "--data-urlencode", "start=0"});
  }
  std::string Log() const { return server_->Stdout() + server_->Stderr(); }

 private:
  static std::string Curl(std::vector<std::string> args) {
    // curl gives up after 10 s, inside the 15 s allowed for the process. A failure gives an empty
    // string, which ExportedSamples counts as no samples, so a polling test simply tries again.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process curl({.argv = argv});
    return curl.Wait(std::chrono::seconds(15)) == 0 ? curl.Stdout() : std::string();
  }
  // Declared before server_, so it is built first and destroyed last: the server's arguments need
  // its path.
  testing_support::TempDir dir_;
  std::optional<Process> server_;
  int port_ = 0;
};

// The values of every exported sample.
size_t ExportedSamples(const std::string& exported) {
  // An array of k values has k - 1 commas, so "values":[1,2,3] counts 2 + 1 = 3. An empty array is
  // skipped, as the + 1 would make it one sample.
  size_t n = 0;
  static const std::regex kValues(R"re("values":\[([^\]]*)\])re");
  for (auto it = std::sregex_iterator(exported.begin(), exported.end(), kValues);
       it != std::sregex_iterator(); ++it) {
    const std::string values = (*it)[1];
    if (!values.empty())
      n += 1 + static_cast<size_t>(std::count(values.begin(), values.end(), ','));
  }
  return n;
}

TEST(HttpWriterVictoriaMetrics, V2PathWithATokenStoresThePoints) {
  VictoriaMetrics vm;
  const std::string token = "vm-T0ken-secret";
  HttpWriterOptions options;
  options.url = ParseWriteUrl(vm.Url("/api/v2/write?org=acme&bucket=traces")).value();
  options.token = token;
  HttpWriter writer(options);
  // Whole milliseconds apart: victoria-metrics keeps millisecond times.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  for (int batch = 0; batch < 2; ++batch) {
    std::string lines;
    for (int i = 0; i < 500; ++i) {
      // Times start 100 s in the past and go on by 1 ms per line: batch 0 takes offsets 0 to 499
      // and batch 1 takes 500 to 999, so no two points share a millisecond. The factor turns
      // milliseconds into nanoseconds.
      const int64_t t = (now_ms - 100'000 + batch * 500 + i) * 1'000'000;
      lines += "api_info,path=/p" + std::to_string(i % 5) + " value=" + std::to_string(i) + " " +
               std::to_string(t) + "\n";
    }
    const WriteOutcome outcome = writer.Write(lines);
    ASSERT_EQ(outcome.kind, Kind::kStored) << outcome.text;
    EXPECT_EQ(outcome.text.find(token), std::string::npos);
  }
  std::string exported;
  // Written points may become visible with a delay, so the export is repeated until all 2 * 500
  // are there. The lambda keeps the latest export for the failure message.
  EXPECT_TRUE(Eventually([&] { return ExportedSamples(exported = vm.Export()) == 1000; }))
      << exported.substr(0, 500) << "\n"
      << vm.Log();
  EXPECT_NE(exported.find("\"__name__\":\"api_info_value\""), std::string::npos);
  EXPECT_EQ(vm.Log().find(token), std::string::npos);
}

}  // namespace
}  // namespace platform::lineproto
