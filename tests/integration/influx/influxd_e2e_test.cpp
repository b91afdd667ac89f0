#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "influxd.hpp"
#include "service/conf/settings.hpp"
#include "service/msg_process.hpp"
#include "support.hpp"

namespace {

struct Row {
  std::string other, path, sys_name;
  int64_t value = 0;
  auto operator<=>(const Row&) const = default;
};

// The rows of `SELECT * FROM api_info`, from influxd's JSON answer.
std::vector<Row> ParseRows(const std::string& body) {
  // The elements and string views below point into memory that the parser owns, so each text is
  // copied into a std::string before it leaves here.
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(body);
  std::vector<Row> rows;
  simdjson::dom::array series;
  // influxd leaves "series" out of the answer when nothing matches, so its absence means no rows
  // yet, not an error.
  if (doc["results"].at(0)["series"].get(series) != simdjson::SUCCESS) return rows;
  for (simdjson::dom::element s : series) {
    std::map<std::string, size_t> column;
    size_t i = 0;
    for (simdjson::dom::element c : s["columns"].get_array()) {
      column[std::string(std::string_view(c.get_string()))] = i++;
    }
    for (simdjson::dom::element v : s["values"].get_array()) {
      simdjson::dom::array cells = v.get_array();
      auto text = [&](const char* name) {
        std::string_view out;
        // A tag that a point lacks arrives as JSON null, which is no string, and reads as empty
        // text.
        if (cells.at(column.at(name)).get(out) != simdjson::SUCCESS) return std::string();
        return std::string(out);
      };
      rows.push_back({text("other"), text("path"), text("sysName"),
                      int64_t(cells.at(column.at("value")).get_int64())});
    }
  }
  return rows;
}

TEST(InfluxdEndToEnd, PointsOfOneMessageAreStoredWithTheMessageText) {
  testing_support::Influxd influxd;
  ASSERT_TRUE(influxd.Execute("CREATE DATABASE mirabelt").has_value());
  conf::Settings settings;
  settings.influx_server = influxd.udp_address();
  service::IngestMetrics metrics;
  service::MsgWorkspace workspace(settings, metrics.ForPartition(0));

  // Commas, blanks, double quotes, equals signs, a JSON escape and non-ASCII text.
  const std::string message =
      R"([{"traceId":"a1","id":"b2","kind":"SERVER","name":"get","duration":1520,)"
      R"("localEndpoint":{"serviceName":"order-service","ipv4":"10.0.0.7"},)"
      R"("tags":{"http.method":"GET","http.path":"/api/订单?id=1&x=a b","note":"say \"hi\""}},)"
      R"({"traceId":"a1","id":"c3","kind":"SERVER","name":"库存 查询,x=y","duration":830,)"
      R"("localEndpoint":{"serviceName":"inventory service"}},)"
      R"({"traceId":"a1","id":"d4","kind":"CLIENT","name":"get","duration":12}])";
  service::MsgProcess(message, workspace);

  const Row first{message, "GET /api/订单?id=1&x=a b", "order-service", 1520};
  const Row second{message, "库存 查询,x=y", "inventory service", 830};
  std::vector<Row> rows;
  (void)testing_support::Eventually(
      [&] {
        auto body = influxd.Query("SELECT * FROM api_info", "mirabelt");
        if (body) rows = ParseRows(*body);
        return std::count(rows.begin(), rows.end(), second) == 1;
      },
      std::chrono::seconds(20));
  ASSERT_FALSE(rows.empty()) << influxd.Log();
  // Each point went out once.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), first), 1);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), second), 1);
  EXPECT_EQ(rows.size(), 2u);
  for (const Row& row : rows) EXPECT_EQ(row.other, message);
}

}  // namespace
