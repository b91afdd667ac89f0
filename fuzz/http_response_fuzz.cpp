// Answer bytes from a store's HTTP write endpoint, as the HTTP writer reads them: the answer
// reader fed in two pieces must read exactly as when fed whole, keep within its bounds, and the
// classification of a complete answer must match its status and carry one short line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/lineproto/http_writer.hpp"
#include "platform/lineproto/impl/http_exchange.hpp"
#include "platform/lineproto/impl/http_response.hpp"

namespace {

using platform::lineproto::WriteOutcome;
using platform::lineproto::impl::HttpResponseParser;

constexpr HttpResponseParser::Limits kLimits{.max_head = 512, .max_kept_body = 64};

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool eof = (data[0] & 0x80) != 0;

  HttpResponseParser whole(kLimits), pieces(kLimits);
  whole.Feed(bytes);
  pieces.Feed(bytes.substr(0, split));
  pieces.Feed(bytes.substr(split));
  if (eof) {
    whole.FinishAtEof();
    pieces.FinishAtEof();
  }
  Check(whole.state() == pieces.state());
  Check(whole.error() == pieces.error());
  Check(whole.body() == pieces.body());
  Check(whole.body().size() <= kLimits.max_kept_body);
  if (whole.state() != HttpResponseParser::State::kDone) return 0;
  Check(whole.status() == pieces.status() && whole.keep_alive() == pieces.keep_alive());
  Check(whole.status() >= 200 && whole.status() <= 999);

  const std::string_view secrets[] = {"s3cret"};
  const WriteOutcome outcome = platform::lineproto::impl::ClassifyAnswer(whole, secrets);
  Check(outcome.status == whole.status());
  const bool ok = whole.status() < 300;
  Check((outcome.kind == WriteOutcome::Kind::kStored) == ok);
  Check((outcome.kind == WriteOutcome::Kind::kRefused) == (whole.status() == 400));
  Check((outcome.kind == WriteOutcome::Kind::kTooLarge) == (whole.status() == 413));
  Check(outcome.text.size() <= platform::lineproto::kMaxStoreTextBytes + 16);
  Check(outcome.text.find('\n') == std::string::npos);
  Check(outcome.text.find("s3cret") == std::string::npos);
  if (outcome.dropped) Check(*outcome.dropped >= 0);
  return 0;
}
