#pragma once
// Pieces shared by the benchmarks: deterministic pseudo-random test data, a console reporter
// that keeps each run's representative time (the median under repetitions), and a main that
// repeats runs in random interleaving so that both sides of a ratio see the same noise.

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Deterministic pseudo-random numbers, so every run measures the same bytes.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed) {}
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
  uint64_t state_;
};

// One span of a realistic Zipkin v2 message (about 500 bytes): ids, kind, name, times, both
// endpoints, the four tags the service reads plus a few it ignores, now and then annotations.
inline std::string TraceSpan(Lcg& rng, const std::string& trace_id, const std::string& parent_id,
                             const std::string& id, const char* kind, int index) {
  static constexpr const char* kServices[] = {"order-service", "payment-gateway", "user-center",
                                              "inventory", "notification-hub"};
  static constexpr const char* kPaths[] = {"/api/v1/orders", "/api/v1/orders/{id}/items",
                                           "/user/profile", "/pay/callback", "/stock/query"};
  static constexpr const char* kNames[] = {"get", "post", "GET", "order.list", "put"};
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE"};
  const char* path = rng.Pick(kPaths);
  const char* method = rng.Pick(kMethods);
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, R"("timestamp":%)" PRIu64 R"(,"duration":%)" PRIu64 ",",
                1565874436212000 + rng.Next() % 1000000000, 100 + rng.Next() % 900000);
  std::string s = "{";
  s += R"("traceId":")" + trace_id + R"(",)";
  if (!parent_id.empty()) s += R"("parentId":")" + parent_id + R"(",)";
  s += R"("id":")" + id + R"(",)";
  s += R"("kind":")" + std::string(kind) + R"(",)";
  s += R"("name":")" + std::string(rng.Pick(kNames)) + R"(",)";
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

// A message of `spans` spans of one trace, the first `servers` of them of kind SERVER and the
// rest CLIENT: about 0.5 KB for one span, 10 KB for twenty.
inline std::string TraceMessage(int spans, int servers, uint64_t seed = 0x5eed) {
  Lcg rng(seed);
  const std::string trace_id = rng.Hex(16);
  std::string parent;
  std::string msg = "[";
  for (int i = 0; i < spans; ++i) {
    if (i > 0) msg += ",";
    const std::string id = rng.Hex(16);
    msg += TraceSpan(rng, trace_id, parent, id, i < servers ? "SERVER" : "CLIENT", i);
    parent = id;
  }
  msg += "]";
  return msg;
}

// A message with as many spans (at most 20) as fit in about `target` bytes, half of them
// SERVER spans at its head.
inline std::string TraceMessageOfSize(size_t target) {
  int spans = 1;
  while (spans < 20 && TraceMessage(spans + 1, (spans + 2) / 2).size() <= target + 200) ++spans;
  return TraceMessage(spans, (spans + 1) / 2);
}

// The console table, plus each benchmark's time per iteration keyed by its argument text
// ("BM_Foo/3" gives Time("3", "BM_Foo")). Under --benchmark_repetitions the median stands
// for the run; otherwise the single run does.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = run.run_name.str();
      if (!median && seen_median_.count(name)) continue;
      if (median) seen_median_.insert(name);
      const size_t slash = name.find('/');
      const std::string arg = slash == std::string::npos ? "" : name.substr(slash + 1);
      Entry& entry = entries_[arg][name.substr(0, slash)];
      entry.real_ns = run.GetAdjustedRealTime();
      entry.cpu_ns = run.GetAdjustedCPUTime();
      entry.counters.clear();
      for (const auto& [key, counter] : run.counters) entry.counters[key] = counter.value;
    }
  }

 protected:
  struct Entry {
    double real_ns = 0;
    double cpu_ns = 0;
    std::map<std::string, double> counters;
  };
  // The entry of `benchmark` run with `arg`; all zero when it did not run.
  const Entry& Get(const std::string& arg, const std::string& benchmark) {
    return entries_[arg][benchmark];
  }

 private:
  std::map<std::string, std::map<std::string, Entry>> entries_;
  std::set<std::string> seen_median_;
};

// Runs the registered benchmarks with `reporter`. Unless the command line sets
// --benchmark_repetitions itself, every run is repeated `repetitions` times in random
// interleaving and only the aggregates are reported.
inline int RunInterleaved(int argc, char** argv, benchmark::BenchmarkReporter& reporter,
                          int repetitions = 10) {
  std::vector<char*> args(argv, argv + argc);
  std::string repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool told = false;
  for (int i = 1; i < argc; ++i) {
    told |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  }
  if (!told) args.insert(args.begin() + 1, {repeat.data(), interleave.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
