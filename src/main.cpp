// The start-up routine: brings the service up step by step, then serves HTTP in the main task
// until a stop signal ends it. Wiring only; every step lives in its own package or layer.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/clock.hpp"
#include "platform/base/fd_limit.hpp"
#include "platform/cron/scheduler.hpp"
#include "platform/fault/fault.hpp"
#include "platform/flag/flag.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/process/process_metrics.hpp"
#include "platform/process/stop_signals.hpp"
#include "platform/process/systemd_notify.hpp"
#include "platform/work/work_queue.hpp"
#include "service/admin.hpp"
#include "service/conf/redis_conf.hpp"
#include "service/conf/settings.hpp"
#include "service/consumer_status.hpp"
#include "service/context.hpp"
#include "service/interface.hpp"
#include "service/job/midnight_group.hpp"
#include "service/job/perform_email.hpp"
#include "service/kafka_consumer.hpp"
#include "service/report_stats.hpp"
#include "service/startup.hpp"
#include "service/store_http.hpp"
#include "service/util/sendemail.hpp"

namespace {

// The admin listener's connections, kept back from the report listener's descriptors.
constexpr size_t kAdminConnections = 64;
// The consumer's stop: one metadata request, then a commit and a leave of at most 10 s each.
constexpr std::chrono::milliseconds kConsumerStopWait = std::chrono::seconds(30);

void Main(int argc, char** argv) {
  // Every setting is checked before anything starts, the last of them once the command line is
  // parsed; every refusal is a line of its own, and any ends the start.
  conf::StartupCheck check = conf::StartupCheck::Read();
  for (const std::string& warning : check.warnings()) platform::log::Std(warning);
  const conf::Settings& settings = check.settings();
  // Before any other thread: SIGTERM and SIGINT start the graceful stop, a second one ends the
  // process at once.
  service::GracefulStop graceful_stop(settings.stop_timeout);
  // Destroyed last of all: a fault that unwinds Main abandons the stop before the watcher ends.
  auto stop_signals = graceful_stop.WatchSignals();
  if (!stop_signals) platform::log::Fatal(stop_signals.error().text);
  platform::fault::IgnoreBrokenPipe();
  (void)platform::base::RaiseDescriptorLimit();

  platform::flag::FlagSet& options = platform::flag::CommandLine();
  conf::RegisterRedisOptions(options, settings);
  std::string port;
  bool quartz = false;
  options.StringVar(&port, "port", "9091", "端口");
  options.BoolVar(&quartz, "quartz", false, "quartz");
  platform::flag::ParseCommandLine(argc, argv);
  check.CheckCommandLine({.redis_server = conf::RedisServer(),
                          .job = quartz ? conf::MidnightJob::kOn : conf::MidnightJob::kOff});
  check.EndStartIfRefused();
  if (platform::base::MaybeError error = conf::LoadRedisTls(settings); !error.ok()) {
    platform::log::Fatal(error->text);
  }
  platform::base::Result<util::Mailer> mailer = util::Mailer::Create(settings);
  if (!mailer) platform::log::Fatal(mailer.error().text);

  // Clean-ups of the main task run, last first, when it ends or a fault unwinds it: the end
  // line is written, then the log file is closed.
  platform::log::Logger service_log = service::CreateServiceLog("mirabelt.log");
  service_log.Output("项目启动" + port);
  platform::fault::ScopeGuard end_line([&service_log] { service_log.Output("项目结束"); });
  conf::RedisPoolInit();

  // Every report run, over HTTP and at midnight, takes one of these workers.
  const size_t report_workers = static_cast<size_t>(settings.report_workers);
  platform::work::WorkQueue workers({.name = "report", .workers = report_workers});
  service::ReportStats report_stats;
  const service::Context context{.settings = settings,
                                 .pool = *conf::Pool,
                                 .mailer = *mailer,
                                 .clock = platform::base::SystemClock(),
                                 .zone = platform::base::LocalTimeZone(),
                                 .report_stats = report_stats,
                                 .report_workers = &workers};

  // The consumer task's stop and state. Never destroyed: the detached consumer task may still
  // use it while the process ends.
  static platform::kafka::Control& kafka_control = *new platform::kafka::Control;
  // What the partitions share: their metric cells and the UDP pace. Never destroyed, like the
  // Control: the consumer task uses it until the process ends.
  static service::Ingestion& ingestion = *new service::Ingestion(settings);
  if (!settings.influx_url.empty()) {
    platform::base::Result<std::unique_ptr<service::HttpStore>> store =
        service::MakeHttpStore(settings);
    if (!store) platform::log::Fatal(store.error().text);
    ingestion.store = std::move(*store);
  }
  // With MIRABELT_MIDNIGHT=group the midnight job is the group's: it listens to partition 0.
  // Never destroyed, like the Ingestion that points to it.
  job::MidnightGroup* midnight_group = nullptr;
  if (quartz && settings.midnight == conf::Settings::Midnight::kGroup) {
    midnight_group = job::MakeMidnightGroup(context).release();
    ingestion.partition_zero = midnight_group;
  }
  platform::fault::StartTask("consumer",
                             [settings] { service::Consumer(settings, kafka_control, ingestion); });

  std::unique_ptr<platform::cron::Scheduler> scheduler;
  if (quartz) {
    platform::log::Std("启动定时任务");
    scheduler = midnight_group != nullptr ? job::AutoEmailPerformInfo(context, *midnight_group)
                                          : job::AutoEmailPerformInfo(context);
  }

  platform::http::Routes routes;
  routes.Handle("/duration", std::bind_front(service::DurationInterface, std::cref(context)));
  routes.Handle("/counter", std::bind_front(service::CounterInterface, std::cref(context)));
  const bool admin_on = !settings.admin_address.empty();
  // The report listener's clients get what the descriptor limit leaves once the rest of the
  // process, the report workers and the admin listener have theirs.
  platform::http::Server reports(
      std::move(routes),
      {.listener = "reports",
       .reserved_descriptors = admin_on ? kAdminConnections : 0,
       .work_queue = &workers,
       .abandoned = std::bind_front(service::AbandonedInterface, std::cref(context))});
  if (platform::base::MaybeError error = reports.Listen(":" + port); !error.ok()) {
    platform::log::Fatal("服务启动失败 " + error->text);
  }

  // The admin listener, when asked for: metrics, liveness and readiness.
  platform::metrics::Registry metrics;
  std::unique_ptr<platform::http::Server> admin;
  std::optional<platform::http::ServingThread> admin_loop;
  if (admin_on) {
    metrics.Add([](platform::metrics::Exposition& out) {
      service::CollectConsumerMetrics(kafka_control, out);
    });
    metrics.Add(service::ReportCollector(context.report_stats, context.pool));
    metrics.Add([](platform::metrics::Exposition& out) { ingestion.Collect(out); });
    metrics.Add([&reports, &admin](platform::metrics::Exposition& out) {
      const platform::http::ServerStats stats[] = {reports.Stats(), admin->Stats()};
      platform::http::WriteStats(stats, out);
    });
    metrics.Add(service::ReportRunsCollector(workers));
    if (midnight_group != nullptr) {
      metrics.Add(
          [midnight_group](platform::metrics::Exposition& out) { midnight_group->Collect(out); });
    }
    metrics.Add(platform::process::ProcessCollector());
    metrics.Add(platform::process::BuildInfoCollector());
    admin = std::make_unique<platform::http::Server>(
        service::AdminRoutes(
            {.metrics = &metrics,
             .readiness = {[&graceful_stop] { return graceful_stop.NotReadyReason(); },
                           [] { return service::ConsumerNotReady(kafka_control); }},
             .reports = &context}),
        platform::http::ServerOptions{.listener = "admin", .max_connections = kAdminConnections});
    if (platform::base::MaybeError error = admin->Listen(settings.admin_address); !error.ok()) {
      platform::log::Fatal("admin listener: " + error->text);
    }
    platform::log::Std("admin listener on " + settings.admin_address + " (port " +
                       std::to_string(admin->port()) +
                       "): /metrics /healthz /readyz /reports/duration /reports/counter");
    admin_loop.emplace(*admin, "admin http", [&graceful_stop](platform::base::Error error) {
      if (!graceful_stop.Requested()) platform::log::Fatal("admin listener: " + error.text);
    });
  }

  graceful_stop.Arm({.stop_consumer = [] { kafka_control.Stop(); },
                     .wait_consumer =
                         [consumer_stop = kConsumerStopWait +
                                          std::chrono::duration_cast<std::chrono::milliseconds>(
                                              settings.stop_timeout)] {
                           // Its commit and its leave are each bounded by the client, and
                           // the last batches of the HTTP path by the stop time-out.
                           (void)kafka_control.WaitUntilStopped(consumer_stop);
                         },
                     .reports = &reports,
                     .admin = admin.get(),
                     .scheduler = scheduler.get(),
                     .report_workers = &workers});
  // A fault from here on waits for a stop in progress before what it uses is destroyed.
  platform::fault::ScopeGuard disarm([&graceful_stop] { graceful_stop.Abandon(); });
  (void)platform::process::systemd::Ready();
  platform::base::Error error = reports.Serve();
  if (!graceful_stop.Requested()) platform::log::Fatal("服务启动失败 " + error.text);
  if (graceful_stop.WaitUntilDone() == service::StopEnd::kRunsLeftRunning) {
    // Those runs use the context and the pool: they must not outlive them. The admin listener
    // closed at the stop's last step, so its thread is joined at once.
    admin_loop.reset();
    service::EndLeavingRunsBehind(service_log);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return platform::fault::RunMainTask([&] { Main(argc, argv); });
}
