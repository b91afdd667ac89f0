// The start-up routine: brings the service up step by step, then serves HTTP in the main task for
// the rest of the process's life. Wiring only; every step lives in its own package or layer.

#include <functional>
#include <memory>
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
#include "service/conf/redis_conf.hpp"
#include "service/conf/settings.hpp"
#include "service/context.hpp"
#include "service/interface.hpp"
#include "service/job/perform_email.hpp"
#include "service/kafka_consumer.hpp"
#include "service/report_stats.hpp"
#include "service/startup.hpp"
#include "service/util/sendemail.hpp"

namespace {

void Main(int argc, char** argv) {
  // Every setting is checked before anything starts; a bad one ends the start with one line.
  platform::base::Result<conf::Settings> loaded = conf::Load();
  if (!loaded) platform::log::Fatal(loaded.error().text);
  const conf::Settings settings = std::move(*loaded);
  // The ingestion side still reads the settings through conf::Deployment().
  conf::Install(settings);
  platform::fault::IgnoreBrokenPipe();
  platform::base::RaiseDescriptorLimit();

  platform::flag::FlagSet& options = platform::flag::CommandLine();
  conf::RegisterRedisOptions(options, settings.redis_server);
  std::string port;
  bool quartz = false;
  options.StringVar(&port, "port", "9091", "端口");
  options.BoolVar(&quartz, "quartz", false, "quartz");
  platform::flag::ParseCommandLine(argc, argv);
  if (platform::base::MaybeError error = conf::CheckRedisOptions()) {
    platform::log::Fatal(error->text);
  }
  platform::base::Result<util::Mailer> mailer =
      util::Mailer::Create(settings, quartz ? util::MidnightJob::kOn : util::MidnightJob::kOff);
  if (!mailer) platform::log::Fatal(mailer.error().text);

  // Clean-ups of the main task run, last first, only when a fault unwinds it: the end line is
  // written, then the log file is closed.
  platform::log::Logger service_log = service::CreateServiceLog("mirabelt.log");
  service_log.Output("项目启动" + port);
  platform::fault::ScopeGuard end_line([&service_log] { service_log.Output("项目结束"); });
  conf::RedisPoolInit();

  service::ReportStats report_stats;
  const service::Context context{.settings = settings,
                                 .pool = *conf::Pool,
                                 .mailer = *mailer,
                                 .clock = platform::base::SystemClock(),
                                 .zone = platform::base::LocalTimeZone(),
                                 .report_stats = report_stats};
  // Served on the admin listener once it is wired.
  platform::metrics::Registry metrics;
  metrics.Add(service::ReportCollector(context.report_stats, context.pool));

  platform::fault::StartTask("consumer", service::Consumer);

  std::unique_ptr<platform::cron::Scheduler> scheduler;
  if (quartz) {
    platform::log::Std("启动定时任务");
    scheduler = job::AutoEmailPerformInfo(context);
  }

  platform::http::Routes routes;
  routes.Handle("/duration", std::bind_front(service::DurationInterface, std::cref(context)));
  routes.Handle("/counter", std::bind_front(service::CounterInterface, std::cref(context)));

  platform::base::Error error = platform::http::ListenAndServe(":" + port, std::move(routes));
  platform::log::Fatal("服务启动失败 " + error.text);
}

}  // namespace

int main(int argc, char** argv) {
  return platform::fault::RunMainTask([&] { Main(argc, argv); });
}
