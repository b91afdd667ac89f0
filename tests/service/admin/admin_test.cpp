/*
 * Tests the admin HTTP routes without opening a socket. A route table is built from options, a
 * handler is looked up by path and called directly, and the response it fills in is compared. One
 * test reads a metrics family back as exposition text; the other steers two readiness checks
 * through local variables.
 */
#include "service/admin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace service {
namespace {

// Stands in for a server's dispatch. A path with no handler gives 404 here, in the helper, so the
// 404 expectations below are about which paths the table holds.
platform::http::Response Get(const platform::http::Routes& routes, const std::string& path) {
  platform::http::Response response;
  const platform::http::Handler* handler = routes.Find(path);
  if (handler == nullptr) {
    response.status = 404;
    return response;
  }
  platform::http::Request request{.method = "GET", .target = path, .path = path};
  (*handler)(request, response);
  return response;
}

// Names are compared byte for byte and the first match wins; an absent header reads as empty text.
std::string HeaderOf(const platform::http::Response& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

TEST(AdminRoutesTest, ServesMetricsInTheTextFormat) {
  platform::metrics::Registry registry;
  registry.Add([](platform::metrics::Exposition& out) {
    out.Family("demo_total", "counter", "Demo.");
    out.Sample("demo_total", {}, uint64_t{7});
  });
  const platform::http::Routes routes = AdminRoutes({.metrics = &registry});
  const platform::http::Response metrics = Get(routes, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(HeaderOf(metrics, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metrics.body, "# HELP demo_total Demo.\n# TYPE demo_total counter\ndemo_total 7\n");
  EXPECT_EQ(Get(routes, "/healthz").body, "ok\n");
  EXPECT_EQ(Get(routes, "/metrics/").status, 404);
  EXPECT_EQ(Get(routes, "/duration").status, 404);
}

TEST(AdminRoutesTest, ReadyOnlyWhenEveryCheckPassesAndNamesTheFirstThatFails) {
  std::optional<std::string> kafka = "kafka: joining group";
  std::optional<std::string> http = "http: report listener not listening";
  // The checks capture both variables by reference, so one route table serves all the steps:
  // assigning to a variable changes the next answer.
  const platform::http::Routes routes =
      AdminRoutes({.readiness = {[&] { return kafka; }, [&] { return http; }}});
  struct Step {
    std::optional<std::string> kafka, http;
    int status;
    std::string body;
  };
  for (const Step& step : {
           Step{"kafka: joining group", "http: down", 503, "kafka: joining group\n"},
           Step{std::nullopt, "http: down", 503, "http: down\n"},
           Step{std::nullopt, std::nullopt, 200, "ok\n"},
           Step{"kafka: no broker reachable", std::nullopt, 503, "kafka: no broker reachable\n"},
       }) {
    kafka = step.kafka;
    http = step.http;
    const platform::http::Response ready = Get(routes, "/readyz");
    EXPECT_EQ(ready.status, step.status) << step.body;
    EXPECT_EQ(ready.body, step.body);
    // Liveness must stay 200 also in the steps where readiness is 503.
    EXPECT_EQ(Get(routes, "/healthz").status, 200);
  }
}

}  // namespace
}  // namespace service
