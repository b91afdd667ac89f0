// Every point stored, counted in the real store: the binary consumes a backlog from the Kafka
// mock cluster into influxd over HTTP (with the store or the service killed or stopped midway),
// into VictoriaMetrics over the v2 write API with a token, and into influxd's UDP listener,
// paced, with the message text as a field.
//
// Each test runs in a network namespace of its own where the kernel allows one, so that the UDP
// drop counter of /proc/net/snmp counts only its own datagrams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "influxd.hpp"
#include "ingest_e2e.hpp"
#include "mock_cluster.hpp"
#include "support.hpp"
#include "victoria.hpp"

namespace {

using namespace ingest_test;
using kafka_test::MockCluster;
using testing_support::Eventually;
using testing_support::Influxd;
using testing_support::ReadFile;
using namespace std::chrono_literals;

constexpr char kTopic[] = "traces";
constexpr char kUser[] = "ingest";
constexpr char kPassword[] = "pw-Yq7#kx";
constexpr char kDatabase[] = "traces";

std::string Group() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

// A new group starts at the newest offsets; the backlog is what lies before them.
void StartGroupAtTheBeginning(MockCluster& cluster, const std::string& group, int partitions) {
  for (int p = 0; p < partitions; ++p) cluster.Commit(group, kTopic, p, 0);
}

// ---- influxd 1.6 with auth-enabled, over HTTP with basic authentication and gzip ----

enum class Interruption { kNone, kStoreKilled, kServiceKilled, kServiceStopped };

struct HttpCase {
  const char* name;
  Interruption interruption;
  // A kill after a commit needs a backlog that lasts beyond the first commit (about 1 s).
  int64_t messages = 100'000;
};

void PrintTo(const HttpCase& c, std::ostream* os) { *os << c.name; }

class InfluxHttpBacklog : public ::testing::TestWithParam<HttpCase> {};

// Polls until the store holds at least one point of the backlog and, with `after_a_commit`,
// the group has committed on partition 0 (so that a kill finds both committed and uncommitted
// work); gives the count seen then, or nullopt when the service is gone or the backlog was
// stored before the middle could be caught.
std::optional<int64_t> AwaitMiddle(Influxd& influxd, Mirabelt& service, MockCluster& cluster,
                                   const std::string& group, bool after_a_commit, int64_t all) {
  int64_t seen = 0;
  const bool middle = Eventually(
      [&] {
        if (!service.process().Running()) return true;
        if (after_a_commit && cluster.Committed(group, kTopic, 0) <= 0) return false;
        seen = StoredPoints(influxd, kDatabase).value_or(0);
        return seen > 0;
      },
      60s);
  if (!service.process().Running()) return std::nullopt;
  if (!middle || seen >= all) return std::nullopt;
  return seen;
}

TEST_P(InfluxHttpBacklog, EveryPointIsStoredOnce) {
  constexpr int kPartitions = 16;
  constexpr int kSpans = 2;
  const Interruption interruption = GetParam().interruption;

  MockCluster cluster({.brokers = 1, .topics = {{kTopic, kPartitions}}});
  const Backlog backlog =
      ProduceBacklog(cluster.bootstrap(), kTopic, kPartitions, GetParam().messages, kSpans);
  Influxd influxd({.auth_enabled = true,
                   .admin_user = kUser,
                   .admin_password = kPassword,
                   .databases = {kDatabase}});
  const std::string group = Group();
  StartGroupAtTheBeginning(cluster, group, kPartitions);

  Mirabelt service(cluster.bootstrap(), kTopic, group,
                   {{"MIRABELT_INFLUX_URL", influxd.WriteUrl(kDatabase)},
                    {"MIRABELT_INFLUX_USER", kUser},
                    {"MIRABELT_INFLUX_PASSWORD", kPassword},
                    {"MIRABELT_OTHER_AS", "field"}});

  if (interruption != Interruption::kNone) {
    const std::optional<int64_t> middle =
        AwaitMiddle(influxd, service, cluster, group, interruption == Interruption::kServiceKilled,
                    backlog.points);
    ASSERT_TRUE(middle.has_value()) << "no point stored, or all before the middle; stdout:\n"
                                    << service.Stdout() << service.Stderr();
    switch (interruption) {
      case Interruption::kStoreKilled:
        influxd.Kill();
        influxd.Restart();
        break;
      case Interruption::kServiceKilled:
        service.process().Kill();
        break;
      case Interruption::kServiceStopped: {
        service.process().Signal(SIGTERM);
        const std::optional<int> status = service.process().Wait(60s);
        EXPECT_EQ(status, 0) << service.Stdout() << service.Stderr();
        break;
      }
      case Interruption::kNone:
        break;
    }
    if (interruption != Interruption::kStoreKilled) {
      // A message is committed only once all its points are acknowledged: whatever the group
      // committed is in the store, whatever the service had in flight when it went.
      const std::optional<int64_t> stored = StoredPoints(influxd, kDatabase);
      ASSERT_TRUE(stored.has_value());
      const int64_t committed = CommittedMessages(cluster, group, kTopic, kPartitions);
      EXPECT_LE(committed * kSpans, *stored);
      std::cout << "interrupted at " << *middle << " of " << backlog.points
                << " points stored; when gone: " << *stored << " stored, " << committed * kSpans
                << " committed\n";
      service.Restart();
    }
  }

  int64_t stored = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        stored = StoredPoints(influxd, kDatabase).value_or(0);
        return stored >= backlog.points;
      },
      90s))
      << stored << " of " << backlog.points << " stored; service output:\n"
      << service.Stdout() << service.Stderr() << "\ninfluxd:\n"
      << influxd.Log();

  // Once: a marker message on every partition comes after the backlog there, so once the
  // markers are stored, every write of the backlog has been answered, and the count is exact
  // (a point written twice lands on the same series and time and counts once).
  const Backlog markers = ProduceBacklog(cluster.bootstrap(), kTopic, kPartitions, kPartitions,
                                         kSpans, "marker", backlog.messages);
  ASSERT_TRUE(Eventually(
      [&] {
        return StoredPoints(influxd, kDatabase, "\"sysName\" =~ /^marker-/").value_or(0) ==
               markers.points;
      },
      30s))
      << service.Stdout();
  EXPECT_EQ(StoredPoints(influxd, kDatabase), backlog.points + markers.points);

  // The waits for the store are told once each, not once per try: a line when a partition
  // starts waiting and one when it writes again.
  const std::string out = service.Stdout();
  EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 2 * kPartitions) << out;
  if (interruption == Interruption::kNone) {
    EXPECT_EQ(service.Stdout(), "");
  }
  // The password reaches neither output nor the log.
  EXPECT_THAT(service.Stdout() + service.Stderr() + ReadFile(service.log_path()),
              ::testing::Not(::testing::HasSubstr(kPassword)));
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, InfluxHttpBacklog,
    ::testing::Values(HttpCase{"Uninterrupted", Interruption::kNone},
                      HttpCase{"InfluxdKilledAndRestarted", Interruption::kStoreKilled},
                      HttpCase{"MirabeltKilledAndRestarted", Interruption::kServiceKilled, 300'000},
                      HttpCase{"MirabeltStoppedAndRestarted", Interruption::kServiceStopped}),
    [](const ::testing::TestParamInfo<HttpCase>& info) { return info.param.name; });

// ---- VictoriaMetrics over /api/v2/write with a token ----

TEST(VictoriaV2Write, PointsArriveAndTheTokenIsNeverShown) {
  constexpr int kPartitions = 4;
  constexpr char kToken[] = "vm-token-3f9Qz81xLm";
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, kPartitions}}});
  const Backlog backlog = ProduceBacklog(cluster.bootstrap(), kTopic, kPartitions, 4'000, 2);
  testing_support::Victoria victoria;
  const std::string group = Group();
  StartGroupAtTheBeginning(cluster, group, kPartitions);

  // VictoriaMetrics keeps numbers only: the message text would become a metric of its own.
  Mirabelt service(cluster.bootstrap(), kTopic, group,
                   {{"MIRABELT_INFLUX_URL", victoria.base_url() + "/api/v2/write?org=o&bucket=b"},
                    {"MIRABELT_INFLUX_TOKEN", kToken},
                    {"MIRABELT_OTHER_AS", "none"},
                    {"MIRABELT_ADMIN_ADDR", "127.0.0.1:0"}});
  int64_t stored = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        stored = victoria.CountSamples("api_info_value").value_or(0);
        return stored >= backlog.points;
      },
      60s))
      << stored << " of " << backlog.points << "; service:\n"
      << service.Stdout() << service.Stderr() << "\nvictoria-metrics:\n"
      << victoria.Log();
  // The store keeps every sample it is given, duplicates too: each point went out once.
  EXPECT_EQ(victoria.CountSamples("api_info_value"), backlog.points);

  const int admin = service.AdminPort();
  ASSERT_NE(admin, 0) << service.Stderr();
  const std::optional<std::string> scrape = HttpGet(admin, "/metrics");
  ASSERT_TRUE(scrape.has_value());
  EXPECT_THAT(*scrape, ::testing::HasSubstr("mirabelt_influx_writes_total"));
  service.process().Signal(SIGTERM);
  EXPECT_EQ(service.process().Wait(60s), 0);
  for (const std::string& text :
       {service.Stdout(), service.Stderr(), ReadFile(service.log_path()), *scrape}) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(kToken)));
  }
}

// ---- influxd's UDP listener, with the message text as a field, paced ----

struct UdpCase {
  const char* name;
  const char* other_as;
  int partitions;
  int64_t messages;
  const char* max_rate;  // points per second for the whole instance
};

void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.name; }

class InfluxUdpPaced : public ::testing::TestWithParam<UdpCase> {};

// With the rate set below what the listener holds, a backlog caught up at full speed loses
// nothing in the listener's socket buffer: with `field`, where the series are few, past the
// store's 100,000 values per tag; with `tag`, where every point is a new series, up to it.
TEST_P(InfluxUdpPaced, EveryPointIsStoredWithoutAReceiveBufferDrop) {
  const UdpCase& c = GetParam();
  MockCluster cluster({.brokers = 1, .topics = {{kTopic, c.partitions}}});
  const Backlog backlog = ProduceBacklog(cluster.bootstrap(), kTopic, c.partitions, c.messages, 1);
  // Default limits; the listener as the README advises it (4 MiB buffer, batches of 5,000).
  Influxd influxd({.udp_database = kDatabase,
                   .udp_batch_size = 5000,
                   .udp_read_buffer = 4 * 1024 * 1024,
                   .databases = {kDatabase}});
  const std::string group = Group();
  StartGroupAtTheBeginning(cluster, group, c.partitions);
  const int64_t rcvbuf_errors_before = RcvbufErrors();

  Mirabelt service(cluster.bootstrap(), kTopic, group,
                   {{"MIRABELT_INFLUX_SERVER", influxd.udp_address()},
                    {"MIRABELT_OTHER_AS", c.other_as},
                    {"MIRABELT_UDP_MAX_RATE", c.max_rate}});
  // Until every point is either stored or dropped by the kernel.
  int64_t stored = 0;
  const bool all = Eventually(
      [&] {
        stored = StoredPoints(influxd, kDatabase).value_or(0);
        return stored + SocketDrops(influxd.pid(), influxd.udp_port()).value_or(0) >=
               backlog.points;
      },
      60s);
  EXPECT_EQ(SocketDrops(influxd.pid(), influxd.udp_port()), 0);
  if (InPrivateNetwork()) {
    EXPECT_EQ(RcvbufErrors(), rcvbuf_errors_before);
  }
  ASSERT_TRUE(all && stored == backlog.points)
      << stored << " of " << backlog.points << "; service:\n"
      << service.Stdout() << service.Stderr() << "\ninfluxd:\n"
      << influxd.Log();
  EXPECT_EQ(service.Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Backlogs, InfluxUdpPaced,
    // 20,000 points a second, half of a rate that influxd's listener did not always hold on a
    // busy machine: at 40,000 it once dropped 2,013 datagrams while the ASan stage ran fifteen
    // tests beside it.
    ::testing::Values(UdpCase{"FieldPastTheTagValueLimit", "field", 4, 150'000, "20000"},
                      // Unpaced, this backlog lost 68,782 of its 100,000 datagrams.
                      UdpCase{"SixteenPartitionsTagLayout", "tag", 16, 100'000, "20000"}),
    [](const ::testing::TestParamInfo<UdpCase>& info) { return info.param.name; });

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists; without it, only the per-socket drop count is checked.
  EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
