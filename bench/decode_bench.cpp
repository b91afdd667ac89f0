// Span decoding throughput against a bare simdjson DOM parse of the same bytes, for realistic
// Zipkin v2 messages of about 0.5, 2 and 8 KB. After the runs it prints, per size, the ratio
// of our time to simdjson's (lower is better; the goal is at most 1.0), decoding into a reused
// list as MsgProcess does, and into a fresh SpanList(3) per message.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "service/span_decoder.hpp"
#include "service/trace_msg.hpp"

namespace {

constexpr size_t kSizes[] = {512, 2048, 8192};

// Into one list reused from message to message, reset to three zero spans and no text before
// each, as MsgProcess does with its thread's list: the figure the goal is about.
void BM_DecodeSpans(benchmark::State& state) {
  const std::string msg = bench::TraceMessageOfSize(kSizes[state.range(0)]);
  size_t spans = 0;
  service::SpanList list;
  for (auto _ : state) {
    list.Reset(3);
    auto error = service::DecodeSpans(msg, list);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(list.spans.data());
    spans = list.spans.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["bytes"] = static_cast<double>(msg.size());
  state.counters["spans"] = static_cast<double>(spans);
}

// Into a fresh SpanList(3) per message, allocation included.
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

// What a fresh SpanList(3) costs by itself.
void BM_SpanListOnly(benchmark::State& state) {
  for (auto _ : state) {
    service::SpanList list(3);
    benchmark::DoNotOptimize(list.spans.data());
    benchmark::DoNotOptimize(&list.text);
  }
}

void BM_SimdjsonDom(benchmark::State& state) {
  const std::string msg = bench::TraceMessageOfSize(kSizes[state.range(0)]);
  const simdjson::padded_string padded(msg);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto error = parser.parse(padded).get(doc);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["bytes"] = static_cast<double>(msg.size());
}

BENCHMARK(BM_SpanListOnly);
// Interleaved by size, so that the two sides of each ratio run close together in time.
BENCHMARK(BM_DecodeSpans)->Arg(0);
BENCHMARK(BM_DecodeSpansFresh)->Arg(0);
BENCHMARK(BM_SimdjsonDom)->Arg(0);
BENCHMARK(BM_DecodeSpans)->Arg(1);
BENCHMARK(BM_DecodeSpansFresh)->Arg(1);
BENCHMARK(BM_SimdjsonDom)->Arg(1);
BENCHMARK(BM_DecodeSpans)->Arg(2);
BENCHMARK(BM_DecodeSpansFresh)->Arg(2);
BENCHMARK(BM_SimdjsonDom)->Arg(2);

// Prints, after the usual table, the ratio of our CPU time per message to simdjson's.
class RatioReporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    TimesReporter::Finalize();
    std::printf("\nratio ours/simdjson (CPU time per message; goal <= 1.0)\n");
    const double list = Get("", "BM_SpanListOnly").cpu_ns;
    std::printf("  (a fresh SpanList(3) alone: %.0f ns)\n", list);
    for (size_t i = 0; i < std::size(kSizes); ++i) {
      const double ours = Get(std::to_string(i), "BM_DecodeSpans").cpu_ns;
      const double fresh = Get(std::to_string(i), "BM_DecodeSpansFresh").cpu_ns;
      const double base = Get(std::to_string(i), "BM_SimdjsonDom").cpu_ns;
      if (ours <= 0 || base <= 0) continue;
      std::printf("  ~%5zu B: %.2f   (into a fresh SpanList(3) each time: %.2f)\n", kSizes[i],
                  ours / base, fresh / base);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return bench::RunInterleaved(argc, argv, reporter, 5);
}
