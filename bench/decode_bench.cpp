// Span decoding throughput against a bare simdjson DOM parse of the same bytes, for realistic
// Zipkin v2 messages of about 0.5, 2 and 8 KB. After the runs it prints, per size, the ratio
// of our time to simdjson's (lower is better; the goal is at most 1.5).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "service/span_decoder.hpp"
#include "service/trace_msg.hpp"

namespace {

constexpr size_t kSizes[] = {512, 2048, 8192};

// Deterministic pseudo-random numbers, so every run measures the same bytes.
class Lcg {
 public:
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 11;
  }
  std::string Hex(int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    while (static_cast<int>(out.size()) < digits) out.push_back(kDigits[Next() % 16]);
    return out;
  }
  template <size_t N>
  const char* Pick(const char* const (&options)[N]) {
    return options[Next() % N];
  }

 private:
  uint64_t state_ = 0x5eed;
};

std::string Span(Lcg& rng, const std::string& trace_id, const std::string& parent_id, int index) {
  static constexpr const char* kServices[] = {"order-service", "payment-gateway", "user-center",
                                              "inventory", "notification-hub"};
  static constexpr const char* kPaths[] = {"/api/v1/orders", "/api/v1/orders/{id}/items",
                                           "/user/profile", "/pay/callback", "/stock/query"};
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  static constexpr const char* kKinds[] = {"SERVER", "SERVER", "CLIENT", "PRODUCER"};
  const char* path = rng.Pick(kPaths);
  const char* method = rng.Pick(kMethods);
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, R"("timestamp":%)" PRIu64 R"(,"duration":%)" PRIu64 ",",
                1565874436212000 + rng.Next() % 1000000000, 100 + rng.Next() % 900000);
  std::string s = "{";
  s += R"("traceId":")" + trace_id + R"(",)";
  if (!parent_id.empty()) s += R"("parentId":")" + parent_id + R"(",)";
  s += R"("id":")" + rng.Hex(16) + R"(",)";
  s += R"("kind":")" + std::string(rng.Pick(kKinds)) + R"(",)";
  s += R"("name":")" + std::string(method) + " " + path + R"(",)";
  s += numbers;
  s += R"("localEndpoint":{"serviceName":")" + std::string(rng.Pick(kServices)) +
       R"(","ipv4":"10.1.)" + std::to_string(rng.Next() % 256) + "." +
       std::to_string(rng.Next() % 256) + R"("},)";
  s += R"("remoteEndpoint":{"ipv4":"10.2.)" + std::to_string(rng.Next() % 256) + "." +
       std::to_string(rng.Next() % 256) + R"(","port":)" +
       std::to_string(1024 + rng.Next() % 60000) + "},";
  if (index % 3 == 1) {
    s += R"("annotations":[{"timestamp":1565874436213000,"value":"wr"},)"
         R"({"timestamp":1565874436214000,"value":"ws"}],)";
  }
  s += R"("tags":{"http.method":")" + std::string(method) + R"(","http.path":")" + path +
       R"(","http.status_code":"200","mvc.controller.class":"OrderController",)"
       R"("mvc.controller.method":"listOrders","thread.name":"http-nio-8080-exec-)" +
       std::to_string(rng.Next() % 200) + R"(","lc":"spring-mvc"},)";
  s += R"("shared":)" + std::string(rng.Next() % 2 ? "true" : "false") + "}";
  return s;
}

// A message of spans of one trace, grown until it reaches about `target` bytes.
std::string Message(size_t target) {
  Lcg rng;
  const std::string trace_id = rng.Hex(16);
  std::string parent;
  std::string msg = "[";
  for (int i = 0; i < 20 && msg.size() + 200 < target; ++i) {
    if (i > 0) msg += ",";
    const std::string span = Span(rng, trace_id, parent, i);
    parent = span.substr(span.find(R"("id":")") + 6, 16);
    msg += span;
  }
  msg += "]";
  return msg;
}

void BM_DecodeSpans(benchmark::State& state) {
  const std::string msg = Message(kSizes[state.range(0)]);
  size_t spans = 0;
  for (auto _ : state) {
    service::SpanList list(3);
    auto error = service::DecodeSpans(msg, list);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(list.spans.data());
    spans = list.spans.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.counters["bytes"] = static_cast<double>(msg.size());
  state.counters["spans"] = static_cast<double>(spans);
}

// What the caller's fresh SpanList(3) costs by itself; it is part of every BM_DecodeSpans
// iteration, as it is part of handling every message.
void BM_SpanListOnly(benchmark::State& state) {
  for (auto _ : state) {
    service::SpanList list(3);
    benchmark::DoNotOptimize(list.spans.data());
    benchmark::DoNotOptimize(&list.text);
  }
}

void BM_SimdjsonDom(benchmark::State& state) {
  const std::string msg = Message(kSizes[state.range(0)]);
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
BENCHMARK(BM_SimdjsonDom)->Arg(0);
BENCHMARK(BM_DecodeSpans)->Arg(1);
BENCHMARK(BM_SimdjsonDom)->Arg(1);
BENCHMARK(BM_DecodeSpans)->Arg(2);
BENCHMARK(BM_SimdjsonDom)->Arg(2);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions, the median stands for the benchmark; without, its only run.
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedCPUTime();
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\nratio ours/simdjson (CPU time per message; goal <= 1.5)\n");
    const double list = Time("BM_SpanListOnly/");
    for (int i = 0; i < 3; ++i) {
      const double ours = Time("BM_DecodeSpans/" + std::to_string(i));
      const double base = Time("BM_SimdjsonDom/" + std::to_string(i));
      if (ours <= 0 || base <= 0) continue;
      std::printf("  ~%5zu B: %.2f   (without the SpanList(3) itself: %.2f)\n", kSizes[i],
                  ours / base, (ours - list) / base);
    }
  }

 private:
  double Time(const std::string& name) const {
    if (const auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (const auto it = times_.find(name); it != times_.end()) return it->second;
    return 0;
  }

  std::map<std::string, double> times_, medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
