// Arbitrary bytes as the whole input of one client connection, through the server's own request
// parser (header kept, body dropped, chunked or not): the server must answer or close, never
// crash or log a fault it did not get from a handler, whatever the bytes and however the reads
// split them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http/connection.hpp"
#include "platform/http/http.hpp"
#include "platform/http/request_reader.hpp"

namespace {

class FuzzStream final : public platform::http::ByteStream {
 public:
  FuzzStream(std::string_view input, size_t chunk) : input_(input), chunk_(chunk) {}
  std::ptrdiff_t ReadSome(char* data, size_t size) override {
    size_t n = std::min({size, chunk_, input_.size()});
    std::copy_n(input_.data(), n, data);
    input_.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  }
  std::ptrdiff_t WriteSome(const char* data, size_t size) override {
    written_ += size;
    return static_cast<std::ptrdiff_t>(size);
  }
  void CloseWrite() override {}

 private:
  std::string_view input_;
  size_t chunk_;
  size_t written_ = 0;
};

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
  // The first byte picks how the input is cut into reads (1 to 256 bytes at a time).
  size_t chunk = static_cast<size_t>(data[0]) + 1;
  FuzzStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  platform::http::ServeConnection(stream, FuzzRoutes(), "192.0.2.1:1");

  // The parser alone must never throw: a throw would be logged as a fault of the connection.
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::beast::flat_buffer buffer;
  try {
    for (;;) {
      platform::http::RequestParser parser;
      boost::beast::error_code ec;
      platform::http::ParseStep step = platform::http::ParseStep::kNeedMore;
      while (step == platform::http::ParseStep::kNeedMore && !rest.empty()) {
        size_t n = std::min(chunk, rest.size());
        auto space = buffer.prepare(n);
        std::copy_n(rest.data(), n, static_cast<char*>(space.data()));
        buffer.commit(n);
        rest.remove_prefix(n);
        step = platform::http::Feed(parser, buffer, ec);
      }
      if (step != platform::http::ParseStep::kDone) break;
    }
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
