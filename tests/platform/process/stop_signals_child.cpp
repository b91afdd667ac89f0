// The process under test for the stop-signal tests. It installs the stop signals, starts one
// more thread that reports whether it blocks them, prints "ready" and waits. Its argument says
// what the stop callback does after printing "stop <signal>":
//   return  tells main, which destroys the StopSignals (ending the watcher), prints "clean exit"
//           and exits with status 0;
//   linger  tells main, which destroys the StopSignals, prints "watcher ended" and then waits
//           for ever, as an exit that hangs;
//   hang    never returns, so that only a second signal can end the process.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fault/fault.hpp"
#include "platform/log/log.hpp"
#include "platform/process/stop_signals.hpp"

namespace {

bool BlocksStopSignals() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
}

void Main(std::string_view mode) {
  using platform::log::PrintLine;
  std::promise<void> stopped;
  auto installed = platform::process::StopSignals::Install([&](int signal) {
    PrintLine("stop " + std::to_string(signal));
    if (mode == "hang") {
      for (;;) ::pause();
    }
    stopped.set_value();
  });
  if (!installed) {
    PrintLine("install: " + installed.error().text);
    std::_Exit(1);
  }
  platform::fault::StartThread("worker", [] {
    PrintLine(BlocksStopSignals() ? "worker blocks them" : "worker takes them");
  }).join();
  PrintLine("ready");
  stopped.get_future().wait();
  installed->reset();
  if (mode == "linger") {
    PrintLine("watcher ended");
    for (;;) ::pause();
  }
  PrintLine("clean exit");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return platform::fault::RunMainTask([&] { Main(argv[1]); });
}
