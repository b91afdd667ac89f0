#pragma once
// The admin listener's routes: the service's own view of itself, for operators and their tools.
//
//  - GET /metrics: every collector of the registry, in the Prometheus text format 0.0.4;
//  - GET /healthz: 200 "ok" while the process serves;
//  - GET /readyz: 200 "ok" when every readiness check passes, else 503 and the first failing
//    check's one-line reason (e.g. "kafka: joining group");
//  - GET /reports/duration?day=..., /reports/counter?day=...: the report previews of
//    preview.hpp, when the sources name the reports' context.
//
// Every other path is the HTTP server's 404. The routes hold no state of their own.
//
// Thread safety: the handlers may run in any number of threads at once; the registry and the
// checks must be safe to call from any thread, and must outlive the routes.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/metrics/metrics.hpp"
#include "service/context.hpp"

namespace service {

// Ready: nullopt. Not ready: the reason, one line without its line end.
using ReadinessCheck = std::function<std::optional<std::string>()>;

struct AdminSources {
  const platform::metrics::Registry* metrics = nullptr;
  std::vector<ReadinessCheck> readiness;  // asked in order; the first reason is answered
  const Context* reports = nullptr;       // null: no preview routes
};

platform::http::Routes AdminRoutes(AdminSources sources);

}  // namespace service
