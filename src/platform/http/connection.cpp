#include "platform/http/connection.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <optional>
#include <string>

#include "platform/fault/fault.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/log/log.hpp"

namespace platform::http {
namespace {

namespace beast = boost::beast;

constexpr size_t kReadChunk = 16 * 1024;

bool WriteAll(ByteStream& stream, std::string_view data) {
  while (!data.empty()) {
    std::ptrdiff_t n = stream.WriteSome(data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Serves requests until the connection is to end. A fault of a handler propagates out of here:
// the connection then ends without an answer to that request.
void ServeRequests(ByteStream& stream, const Routes& routes, std::string_view remote_address) {
  beast::flat_buffer buffer;  // outlives each request: it may hold the start of the next one
  for (;;) {
    RequestParser parser;
    bool header_checked = false;
    for (;;) {
      beast::error_code ec;
      ParseStep step = Feed(parser, buffer, ec);
      if (step == ParseStep::kFailed) {
        if (std::optional<std::string> answer = AnswerToParseError(ec)) {
          WriteAll(stream, *answer);
          stream.CloseWrite();
        }
        return;
      }
      if (!header_checked && parser.is_header_done()) {
        header_checked = true;
        if (std::optional<std::string> refusal = CheckHeader(parser)) {
          WriteAll(stream, *refusal);
          return stream.CloseWrite();
        }
        if (WantsContinue(parser) && !WriteAll(stream, kContinueAnswer)) return;
      }
      if (step == ParseStep::kDone) break;
      auto space = buffer.prepare(kReadChunk);
      std::ptrdiff_t n = stream.ReadSome(static_cast<char*>(space.data()), space.size());
      if (n <= 0) return;  // the client went away, between requests or inside one
      buffer.commit(static_cast<size_t>(n));
    }
    Answer answer = Respond(routes, parser, remote_address);
    if (!WriteAll(stream, answer.bytes)) return;
    if (answer.persist == Persist::kClose) return stream.CloseWrite();
  }
}

}  // namespace

void ServeConnection(ByteStream& stream, const Routes& routes, std::string_view remote_address) {
  std::optional<std::string> fault =
      fault::TrapFault([&] { ServeRequests(stream, routes, remote_address); });
  if (fault) log::Std(FaultLine(remote_address, *fault));
}

}  // namespace platform::http
