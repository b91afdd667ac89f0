/*
 * Sets up the parts one claim reuses for each message, and counts a decode error before handing it
 * to the caller.
 */
#include "service/msg_workspace.hpp"

#include <utility>

namespace service {

MsgWorkspace::MsgWorkspace(const conf::Settings& settings, IngestCells& cells, Options options)
    : cells_(cells),
      decoder_(SpanDecoderOptions{.path_tags = settings.path_tags}),
      points_(settings.other_as),
      udp_(settings.influx_server, std::move(options.resolver)) {
  // With no pacer pace_ stays empty, and Pace() does not wait.
  if (options.pacer != nullptr) pace_.emplace(*options.pacer);
}

const DecodeError* MsgWorkspace::Decode(std::string_view msg) {
  const DecodeError* error = decoder_.Decode(msg, spans_);
  if (error != nullptr) cells_.decode_errors.Add();
  return error;
}

}  // namespace service
