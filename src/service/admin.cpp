/*
 * Builds the admin route table, whose metrics and readiness handlers compute their answer anew on
 * each request from one const copy of the sources.
 */
#include "service/admin.hpp"

#include <memory>
#include <utility>

#include "service/preview.hpp"

namespace service {
namespace {

constexpr int kNotReady = 503;

void Text(platform::http::Response& response, std::string body) {
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
}

}  // namespace

platform::http::Routes AdminRoutes(AdminSources sources) {
  // The handlers below hold this by shared_ptr, so the list of checks lives as long as they do;
  // the registry and the reports context are only pointed to.
  auto shared = std::make_shared<const AdminSources>(std::move(sources));
  platform::http::Routes routes;
  routes.Handle(
      "/metrics", [shared](const platform::http::Request&, platform::http::Response& response) {
        response.SetHeader("Content-Type", std::string(platform::metrics::kContentType));
        response.body = shared->metrics != nullptr ? shared->metrics->Render() : std::string();
      });
  // Captures no sources, so a failing readiness check does not change this answer.
  routes.Handle("/healthz", [](const platform::http::Request&, platform::http::Response& response) {
    Text(response, "ok\n");
  });
  routes.Handle("/readyz",
                [shared](const platform::http::Request&, platform::http::Response& response) {
                  // Stops at the first reason: for checks giving nullopt, "a", "b" the answer is
                  // 503 with "a", and the third is not called.
                  for (const ReadinessCheck& check : shared->readiness) {
                    if (std::optional<std::string> reason = check()) {
                      response.status = kNotReady;
                      Text(response, *reason + "\n");
                      return;
                    }
                  }
                  Text(response, "ok\n");
                });
  if (shared->reports != nullptr) {
    routes.Handle(kDurationPreviewPath, PreviewHandler(*shared->reports, Report::kDuration));
    routes.Handle(kCounterPreviewPath, PreviewHandler(*shared->reports, Report::kCounter));
  }
  return routes;
}

}  // namespace service
