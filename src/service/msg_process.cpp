#include "service/msg_process.hpp"

#include "platform/log/log.hpp"
#include "service/span_decoder.hpp"

namespace service {

const std::unordered_map<std::string, std::string> httpMethod = {
    {"get", ""}, {"GET", ""}, {"post", ""}, {"options", ""},
    {"put", ""}, {"delete", ""}, {"head", ""},
};

void MsgProcess(std::string_view msg) {
  SpanList list(3);
  if (auto error = DecodeSpans(msg, list)) platform::log::PrintLine(error->text);
  msgInfluxProcess(msg, list.spans);
}

// Placeholder until the point conversion lands.
void msgInfluxProcess(std::string_view msg, const std::vector<TraceMsg>& traceMsg) {}

}  // namespace service
