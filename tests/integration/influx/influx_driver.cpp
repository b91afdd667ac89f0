// Processes one span message with two SERVER spans, using the deployment settings of the
// environment (MIRABELT_INFLUX_SERVER), then prints "processed" and exits 0. A fatal error
// exits 1 before that, its line on standard error.
//
//   influx_driver [<hosts file> <resolv.conf> <dns server>]
// With arguments, the listener's name is looked up in those files and asked of that server
// instead of the system's.

#include <string_view>
#include <utility>

#include "platform/log/log.hpp"
#include "service/conf/settings.hpp"
#include "service/msg_process.hpp"

namespace {

constexpr std::string_view kMessage =
    R"([{"traceId":"5af7183fb1d4cf5f","id":"6b221d5bc9e6496c","kind":"SERVER","name":"get",)"
    R"("timestamp":1556604172355737,"duration":1520,"localEndpoint":{"serviceName":"order-service",)"
    R"("ipv4":"10.0.0.7"},"tags":{"http.method":"GET","http.path":"/api/orders"}},)"
    R"({"traceId":"5af7183fb1d4cf5f","id":"7c331e6cdaf7507d","parentId":"6b221d5bc9e6496c",)"
    R"("kind":"SERVER","name":"order.list","duration":830,)"
    R"("localEndpoint":{"serviceName":"order-service"}}])";

}  // namespace

int main(int argc, char** argv) {
  platform::base::Result<conf::Settings> settings = conf::Load();
  if (!settings) platform::log::Fatal(settings.error().text);
  service::MsgWorkspace::Options options;
  if (argc == 4) {
    options.resolver = {.hosts_file = argv[1], .resolv_conf = argv[2], .servers = {argv[3]}};
  }
  service::IngestMetrics metrics;
  service::MsgWorkspace workspace(*settings, metrics.ForPartition(0), options);
  service::MsgProcess(kMessage, workspace);
  platform::log::PrintLine("processed");
  return 0;
}
