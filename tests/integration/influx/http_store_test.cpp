// The HTTP path's store against a real influxd: the writer the service builds from its
// settings, driven by a partition's batch, stores points with their own times once, however
// often a batch is written; and no secret of the settings reaches standard output or /metrics.

#include <gtest/gtest.h>

#include <string>

#include "influxd.hpp"
#include "platform/lineproto/point.hpp"
#include "platform/metrics/metrics.hpp"
#include "service/api_info_points.hpp"
#include "service/conf/settings.hpp"
#include "service/ingestion.hpp"
#include "service/partition_batch.hpp"
#include "service/point_time.hpp"
#include "service/store_http.hpp"

namespace {

namespace lp = platform::lineproto;
using namespace std::chrono_literals;

service::BatchSession Immediate() {
  return {.now = [] { return std::chrono::steady_clock::now(); },
          .wait_or_end = [](std::chrono::milliseconds) { return true; }};
}

// The point the service makes, with the message text as a field, for one span.
lp::Point FieldPoint(const std::string& text, int64_t value) {
  service::ApiInfoPoints points(conf::OtherAs::kField);
  service::SpanList list;
  list.spans.resize(1);
  list.spans[0].Kind = "SERVER";
  list.spans[0].Name = "op";
  list.spans[0].LocalEndpoint.ServiceName = "svc";
  list.spans[0].Duration = value;
  EXPECT_EQ(points.Make(text, list, 0), std::nullopt);
  return points.batch().points().back();
}

TEST(HttpStore, APartitionsBatchIsStoredOnceWithItsOwnTimes) {
  testing_support::Influxd influxd;
  ASSERT_TRUE(influxd.Execute("CREATE DATABASE traces"));
  conf::Settings settings;
  settings.influx_url =
      "http://127.0.0.1:" + std::to_string(influxd.http_port()) + "/write?db=traces";
  auto store = service::MakeHttpStore(settings);
  ASSERT_TRUE(store.ok()) << store.error().text;
  std::unique_ptr<service::StoreWriter> writer = (*store)->new_writer();
  service::IngestMetrics metrics;
  service::PartitionBatch batch(0, *writer, {}, Immediate(), (*store)->metrics,
                                metrics.ForPartition(0));
  // Three spans of one microsecond in consecutive messages: three points, kept apart.
  for (int64_t offset = 10; offset < 13; ++offset) {
    batch.Add(FieldPoint("say \"hi\"\nbye \\ 中文", offset),
              service::PointTimeNanos(1556604172355737, std::nullopt, offset, 0));
  }
  ASSERT_EQ(batch.Flush(), service::PartitionBatch::Flushed::kWritten);
  for (int64_t offset = 10; offset < 13; ++offset) {  // processed again after a crash
    batch.Add(FieldPoint("say \"hi\"\nbye \\ 中文", offset),
              service::PointTimeNanos(1556604172355737, std::nullopt, offset, 0));
  }
  ASSERT_EQ(batch.Flush(), service::PartitionBatch::Flushed::kWritten);
  EXPECT_EQ(metrics.ForPartition(0).points_sent.Value(), 6u);
  const std::optional<std::string> rows =
      influxd.Query("SELECT other, value FROM api_info", "traces");
  ASSERT_TRUE(rows);
  // The newline is stored as a backslash and an n; the nanoseconds below the span's
  // microsecond are the offsets'.
  EXPECT_NE(rows->find(R"(["2019-04-30T06:02:52.35573701Z","say \"hi\"\\nbye \\ 中文",10])"),
            std::string::npos)
      << *rows;
  const std::optional<std::string> count =
      influxd.Query("SELECT count(value) FROM api_info", "traces");
  ASSERT_TRUE(count);
  EXPECT_NE(count->find(",3]]"), std::string::npos) << *count;
}

// A store that is down: the wait line names the error, and neither it nor /metrics holds the
// token or the password.
TEST(HttpStore, SecretsAreNeverPrintedOrInMetrics) {
  struct Case {
    std::string url;
    std::string token, user, password;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/api/v2/write?org=o&bucket=b", "t0ken-secret", "", ""},
      {"http://127.0.0.1:1/write?db=traces", "", "writer", "pa55-secret"},
      {"http://writer:pa55-secret@127.0.0.1:1/write?db=traces", "", "", ""},
  };
  for (const Case& c : cases) {
    conf::Settings settings;
    settings.influx_url = c.url;
    settings.influx_token = c.token;
    settings.influx_user = c.user;
    settings.influx_password = c.password;
    service::Ingestion ingestion(settings);
    auto store = service::MakeHttpStore(settings);
    ASSERT_TRUE(store.ok()) << store.error().text;
    ingestion.store = std::move(*store);
    std::unique_ptr<service::StoreWriter> writer = ingestion.store->new_writer();
    service::PartitionBatch batch(3, *writer, {}, Immediate(), ingestion.store->metrics,
                                  ingestion.metrics.ForPartition(3));
    batch.Add(FieldPoint("m", 1), 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(batch.Flush(), service::PartitionBatch::Flushed::kEnded);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("influx: partition 3 waits for the store: ", 0), 0u) << printed;
    platform::metrics::Exposition out;
    ingestion.Collect(out);
    EXPECT_NE(out.text().find("mirabelt_influx_partitions_waiting 1"), std::string::npos);
    for (const std::string& secret : {std::string("t0ken-secret"), std::string("pa55-secret")}) {
      EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
      EXPECT_EQ(out.text().find(secret), std::string::npos);
    }
  }
}

}  // namespace
