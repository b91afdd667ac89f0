// A decoder and a list reused message after message allocate nothing once they have seen
// messages of the shape: not for spans, escaped text, captured tags, escaped keys, deeply
// nested values that are skipped, nor for the texts of type and syntax errors. A binary of its
// own, as it links the counting operator new (tests/support/counting_new.hpp).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "counting_new.hpp"
#include "service/span_decoder.hpp"
#include "service/trace_msg.hpp"

namespace service {
namespace {

// A realistic span with `n` in its values, so that messages differ but keep their shape.
std::string Span(int n) {
  const std::string id = std::to_string(100000 + n);
  return R"({"traceId":"5af7183fb1d4cf5f","parentId":"ab)" + id + R"(","id":"6b221d5b)" + id +
         R"(","kind":"SERVER","name":"get","timestamp":156587443621)" + id + R"(,"duration":2070)" +
         id +
         R"(,"localEndpoint":{"serviceName":"order","ipv4":"10.0.0.1"},)"
         R"("remoteEndpoint":{"ipv4":"10.0.0.2","port":5212},)"
         R"("annotations":[{"timestamp":1,"value":"sr"}],"tags":{"http.method":"GET",)"
         R"("http.path":"/api/)" +
         id +
         R"(","http.route":"/api/{id}","http.request.method":"GET",)"
         R"("mvc.controller.class":"C","mvc.controller.method":"m"},"shared":true})";
}

// Messages of several shapes: growing and shrinking arrays, escapes, escaped keys, a deep
// unknown value, a type error, a syntax error, a wrong top level.
std::vector<std::string> Messages(int n) {
  std::string deep = R"([{"kind":"SERVER","x":)";
  deep.append(200, '[');
  deep.append(200, ']');
  deep += "}]";
  return {
      "[" + Span(n) + "]",
      "[" + Span(n) + "," + Span(n + 1) + "," + Span(n + 2) + "," + Span(n + 3) + "]",
      R"([{"name":"caf\u00e9 )" + std::to_string(n) +
          R"(","t\u0061gs":{"http.route":"/\u00e9","url.path":"/p\ud83d\ude00"}}])",
      deep,
      R"([{"kind":"SERVER","duration":"15","name":")" + std::to_string(n) + R"("}])",
      R"([{"kind":"SERVER","duration":1.5e)" + std::to_string(n % 10) + "}]",
      "[" + Span(n) + "] x" + std::to_string(n),
      R"({"kind":"SERVER"})",
      "null",
  };
}

TEST(SpanDecoderAllocationTest, SteadyStateAllocatesNothing) {
  const SpanDecoderOptions configurations[] = {
      {}, {.path_tags = {"http.path", "http.route", "url.path", "http.target"}}};
  for (const SpanDecoderOptions& options : configurations) {
    SCOPED_TRACE(testing::Message() << options.path_tags.size() << " path tags");
    SpanDecoder decoder(options);
    SpanList list;
    const std::vector<std::string> warm_up = Messages(0);
    for (const std::string& msg : warm_up) (void)decoder.Decode(msg, list);
    // Other messages of the same shapes, each decoded and its result read.
    const std::vector<std::string> steady = Messages(7);
    size_t errors = 0;
    const uint64_t before = testing_support::ThreadAllocations();
    for (int round = 0; round < 3; ++round) {
      for (const std::string& msg : steady) {
        const DecodeError* error = decoder.Decode(msg, list);
        if (error != nullptr && !error->text.empty()) ++errors;
        if (!list.spans.empty()) (void)list.PathTags(0);
      }
    }
    const uint64_t allocated = testing_support::ThreadAllocations() - before;
    EXPECT_EQ(allocated, 0u);
    EXPECT_GT(errors, 0u);  // the error paths did run
  }
}

// The counter counts: a fresh list and decoder allocate, so that zero above means something.
TEST(SpanDecoderAllocationTest, FreshListsAllocate) {
  const uint64_t before = testing_support::ThreadAllocations();
  SpanList list(3);
  ASSERT_FALSE(DecodeSpans(Messages(0)[0], list).has_value());
  EXPECT_GT(testing_support::ThreadAllocations(), before);
}

}  // namespace
}  // namespace service
