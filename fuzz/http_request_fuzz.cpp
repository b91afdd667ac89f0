// Arbitrary bytes as the whole input of one client connection, through the connection core that
// the server's event loop drives (parser, refusals, routing, keep-alive, draining): the core must
// answer or close, never crash, throw, stall or log a fault it did not get from a handler,
// whatever the bytes and however reads and writes split them.
//
// The first byte steers the driver: its low 7 bits give the size of each read and write (1 to
// 128 bytes), and its high bit asks the core to finish (as a graceful stop does) once the first
// request is handed to its handler.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/connection.hpp"
#include "platform/http/http.hpp"

namespace {

using platform::http::ConnectionCore;

const platform::http::Routes& FuzzRoutes() {
  static const platform::http::Routes routes = [] {
    platform::http::Routes r;
    r.Handle("/duration",
             [](const platform::http::Request& request, platform::http::Response& response) {
               response.body = std::string(request.Header("day"));
             });
    r.Handle("/counter",
             [](const platform::http::Request& request, platform::http::Response& response) {
               // Every valid status, with header names and values taken from the input.
               response.status = 100 + static_cast<int>(request.Header("x-status").size() % 900);
               response.SetHeader("X-Method", request.method);
               response.headers.emplace_back(std::string(request.Header("x-name")),
                                             std::string(request.Header("x-value")));
               response.body = request.target;
             });
    return r;
  }();
  return routes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = static_cast<size_t>(data[0] & 0x7f) + 1;
  const bool finish_at_first_run = (data[0] & 0x80) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  platform::http::RequestCounts counts;
  ConnectionCore core(FuzzRoutes(), "192.0.2.1:1", &counts);
  std::string output;
  // A step that takes no input, gives no output and runs no handler only moves the core on; a
  // run of many such steps is a core that stalls.
  constexpr int kMaxStepsWithoutProgress = 16;
  try {
    for (int still = 0;; ++still) {
      if (still > kMaxStepsWithoutProgress) __builtin_trap();
      const ConnectionCore::Action action = core.Next();
      if (action == ConnectionCore::Action::kClose) break;
      switch (action) {
        case ConnectionCore::Action::kRead: {
          if (input.empty()) {
            core.InputEnded();
            break;
          }
          std::span<char> space = core.ReadSpace();
          const size_t n = std::min({chunk, space.size(), input.size()});
          std::copy_n(input.data(), n, space.data());
          input.remove_prefix(n);
          core.Commit(n);
          still = 0;
          break;
        }
        case ConnectionCore::Action::kWrite: {
          const std::string_view out = core.Output();
          const size_t n = std::min(chunk, out.size());
          output.append(out.substr(0, n));
          core.Wrote(n);
          still = 0;
          break;
        }
        case ConnectionCore::Action::kRun: {
          platform::http::HandlerRun run = core.TakeRun();
          if (!core.Busy()) __builtin_trap();
          if (finish_at_first_run) core.FinishAfterAnswer();
          std::optional<platform::http::Response> response =
              platform::http::RunHandler(*run.handler, run.request);
          if (!response) __builtin_trap();  // these handlers never fault
          core.Answered(std::move(response));
          still = 0;
          break;
        }
        case ConnectionCore::Action::kAwaitAnswer:  // answers are handed back at once
          __builtin_trap();
        case ConnectionCore::Action::kEndOutput:
        case ConnectionCore::Action::kClose:
          break;
      }
    }
  } catch (...) {
    __builtin_trap();  // the core never throws on bad input
  }
  if (!output.empty() && !output.starts_with("HTTP/1.")) __builtin_trap();
  return 0;
}
