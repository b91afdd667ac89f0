// The process under test for the graceful stop's fault paths. It sets up as main does, then a
// fault unwinds its main task; its argument says where:
//   signal-then-fault  a stop signal arrives before the stop is armed, then the fault;
//   admin-then-fault   the admin listener serves on its own thread, then the fault.
// Either way the fault's report must follow, with exit status 2.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/fault/fault.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "service/admin.hpp"
#include "service/startup.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;

void Main(std::string_view mode) {
  service::GracefulStop graceful_stop(1s);
  auto watch = graceful_stop.WatchSignals();
  if (!watch) platform::log::Fatal(watch.error().text);
  if (mode == "signal-then-fault") {
    ::kill(::getpid(), SIGTERM);
    if (!testing_support::Eventually([&] { return graceful_stop.Requested(); })) {
      platform::log::Fatal("the signal was not taken");
    }
    throw std::runtime_error("fault during start-up");
  }
  platform::http::Server admin(service::AdminRoutes({}));
  if (platform::base::MaybeError error = admin.Listen("127.0.0.1:0"); !error.ok()) {
    platform::log::Fatal(error->text);
  }
  std::optional<platform::http::ServingThread> admin_loop;
  admin_loop.emplace(admin, "admin http", [](platform::base::Error error) {
    platform::log::Fatal("admin listener: " + error.text);
  });
  throw std::runtime_error("fault with the admin listener serving");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  return platform::fault::RunMainTask([&] { Main(argv[1]); });
}
