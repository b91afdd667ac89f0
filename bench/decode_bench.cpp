// Span decoding throughput against a bare simdjson DOM parse of the same bytes, for realistic
// Zipkin v2 messages of about 0.5, 2 and 8 KB. After the runs it prints, per size, the ratio
// of our time to simdjson's (lower is better; the goal is at most 1.0) for decoding as a
// partition's task does it: one SpanDecoder and one SpanList, reused message after message.
// Beside it: the same over 16 different messages of the size in turn (against simdjson over
// the same 16), with path tags configured, and through DecodeSpans into a fresh SpanList(3)
// each time. The counter allocs/msg counts the allocations per message in the reused case.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "counting_new.hpp"
#include "service/span_decoder.hpp"
#include "service/trace_msg.hpp"

namespace {

constexpr size_t kSizes[] = {512, 2048, 8192};
constexpr int kVariants = 16;

// As bench::TraceMessageOfSize, from another seed: the first is that very message.
std::string MessageOfSize(size_t target, uint64_t seed) {
  int spans = 1;
  while (spans < 20 &&
         bench::TraceMessage(spans + 1, (spans + 2) / 2, seed).size() <= target + 200) {
    ++spans;
  }
  return bench::TraceMessage(spans, (spans + 1) / 2, seed);
}

std::vector<std::string> Messages(size_t size, int count) {
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) {
    messages.push_back(MessageOfSize(size, 0x5eed + static_cast<uint64_t>(i)));
  }
  return messages;
}

size_t TotalBytes(const std::vector<std::string>& messages) {
  size_t bytes = 0;
  for (const std::string& m : messages) bytes += m.size();
  return bytes;
}

// Decodes `messages` in turn with one decoder into one list, as a partition's task does.
void Decode(benchmark::State& state, const std::vector<std::string>& messages,
            const service::SpanDecoderOptions& options) {
  service::SpanDecoder decoder(options);
  service::SpanList list;
  size_t next = 0;
  for (const std::string& msg : messages) (void)decoder.Decode(msg, list);  // warm-up
  const uint64_t allocations_before = testing_support::ThreadAllocations();
  for (auto _ : state) {
    const service::DecodeError* error = decoder.Decode(messages[next], list);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(list.spans.data());
    if (++next == messages.size()) next = 0;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(
      static_cast<int64_t>(iterations * static_cast<double>(TotalBytes(messages)) /
                           static_cast<double>(messages.size())));
  state.counters["bytes"] =
      static_cast<double>(TotalBytes(messages)) / static_cast<double>(messages.size());
  state.counters["allocs/msg"] =
      static_cast<double>(testing_support::ThreadAllocations() - allocations_before) / iterations;
}

void BM_DecodeSpans(benchmark::State& state) {
  Decode(state, Messages(kSizes[state.range(0)], 1), {});
}

void BM_DecodeSpansVaried(benchmark::State& state) {
  Decode(state, Messages(kSizes[state.range(0)], kVariants), {});
}

void BM_DecodeSpansPathTags(benchmark::State& state) {
  Decode(state, Messages(kSizes[state.range(0)], 1),
         {.path_tags = {"http.path", "http.route", "url.path", "http.target"}});
}

// Through DecodeSpans into a fresh SpanList(3) per message, allocation included.
void BM_DecodeSpansFresh(benchmark::State& state) {
  const std::string msg = bench::TraceMessageOfSize(kSizes[state.range(0)]);
  for (auto _ : state) {
    service::SpanList list(3);
    auto error = service::DecodeSpans(msg, list);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(list.spans.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["bytes"] = static_cast<double>(msg.size());
}

void Simdjson(benchmark::State& state, const std::vector<std::string>& messages) {
  std::vector<simdjson::padded_string> padded;
  for (const std::string& m : messages) padded.emplace_back(m);
  simdjson::dom::parser parser;
  size_t next = 0;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto error = parser.parse(padded[next]).get(doc);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(doc);
    if (++next == padded.size()) next = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) *
                                               static_cast<double>(TotalBytes(messages)) /
                                               static_cast<double>(messages.size())));
}

void BM_SimdjsonDom(benchmark::State& state) {
  Simdjson(state, Messages(kSizes[state.range(0)], 1));
}

void BM_SimdjsonDomVaried(benchmark::State& state) {
  Simdjson(state, Messages(kSizes[state.range(0)], kVariants));
}

// Interleaved by size, so that the two sides of each ratio run close together in time.
BENCHMARK(BM_DecodeSpans)->DenseRange(0, 2);
BENCHMARK(BM_SimdjsonDom)->DenseRange(0, 2);
BENCHMARK(BM_DecodeSpansVaried)->DenseRange(0, 2);
BENCHMARK(BM_SimdjsonDomVaried)->DenseRange(0, 2);
BENCHMARK(BM_DecodeSpansPathTags)->DenseRange(0, 2);
BENCHMARK(BM_DecodeSpansFresh)->DenseRange(0, 2);

// Prints, after the usual table, the ratio of our CPU time per message to simdjson's.
class RatioReporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    TimesReporter::Finalize();
    std::printf("\nratio ours/simdjson (CPU time per message; goal <= 1.0)\n");
    for (size_t i = 0; i < std::size(kSizes); ++i) {
      const std::string arg = std::to_string(i);
      const double base = Get(arg, "BM_SimdjsonDom").cpu_ns;
      const double varied_base = Get(arg, "BM_SimdjsonDomVaried").cpu_ns;
      if (base <= 0 || varied_base <= 0) continue;
      const Entry& ours = Get(arg, "BM_DecodeSpans");
      std::printf(
          "  ~%5zu B: %.2f   (16 messages in turn: %.2f; path tags: %.2f; fresh SpanList(3) "
          "through DecodeSpans: %.2f; allocations per message: %.2f)\n",
          kSizes[i], ours.cpu_ns / base, Get(arg, "BM_DecodeSpansVaried").cpu_ns / varied_base,
          Get(arg, "BM_DecodeSpansPathTags").cpu_ns / base,
          Get(arg, "BM_DecodeSpansFresh").cpu_ns / base, ours.counters.at("allocs/msg"));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return bench::RunInterleaved(argc, argv, reporter, 5);
}
