// The start-up routine: brings the service up step by step, then serves HTTP in the main task for
// the rest of the process's life. Wiring only; every step lives in its own package or layer.

#include <string>
#include <utility>

#include "platform/base/fd_limit.hpp"
#include "platform/fault/fault.hpp"
#include "platform/flag/flag.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "service/conf/redis_conf.hpp"
#include "service/conf/settings.hpp"
#include "service/interface.hpp"
#include "service/job/perform_email.hpp"
#include "service/kafka_consumer.hpp"
#include "service/startup.hpp"

namespace {

void Main(int argc, char** argv) {
  platform::base::Result<conf::Settings> settings = conf::Load();
  if (!settings) platform::log::Fatal(settings.error().text);
  conf::Install(std::move(*settings));
  platform::fault::IgnoreBrokenPipe();
  platform::base::RaiseDescriptorLimit();

  platform::flag::FlagSet& options = platform::flag::CommandLine();
  conf::RegisterOptions(options);
  std::string port;
  bool quartz = false;
  options.StringVar(&port, "port", "9091", "端口");
  options.BoolVar(&quartz, "quartz", false, "quartz");
  platform::flag::ParseCommandLine(argc, argv);

  // Clean-ups of the main task run, last first, only when a fault unwinds it: the end line is
  // written, then the log file is closed.
  platform::log::Logger service_log = service::CreateServiceLog("mirabelt.log");
  service_log.Output("项目启动" + port);
  platform::fault::ScopeGuard end_line([&service_log] { service_log.Output("项目结束"); });
  conf::RedisPoolInit();

  platform::fault::StartTask("consumer", service::Consumer);

  if (quartz) {
    platform::log::Std("启动定时任务");
    job::AutoEmailPerformInfo();
  }

  platform::http::Routes routes;
  routes.Handle("/duration", service::DurationInterface);
  routes.Handle("/counter", service::CounterInterface);

  platform::base::Error error = platform::http::ListenAndServe(":" + port, std::move(routes));
  platform::log::Fatal("服务启动失败 " + error.text);
}

}  // namespace

int main(int argc, char** argv) {
  return platform::fault::RunMainTask([&] { Main(argc, argv); });
}
