// The whole path of one span message with the socket stubbed out: decode, convert to api_info
// points, encode and pack the cumulative writes into datagrams (MsgProcess with a datagram
// sink that accepts everything). The baseline, measured in the same run, is a memcpy of the
// bytes that the message puts on the wire: the sum of all datagram sizes of all its writes.
// After the runs it prints, per message, our time, the memcpy time and their ratio.

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lineproto/udp_client.hpp"
#include "service/conf/influxdb_conf.hpp"
#include "service/msg_process.hpp"

namespace {

namespace lp = platform::lineproto;

constexpr int kSpanCounts[] = {1, 2, 5, 10, 20};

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
  uint64_t state_ = 0x1a7e;
};

// A Zipkin v2 message: `servers` SERVER spans of about 420 bytes, then, for more than one, a
// CLIENT span: 0.45 KB for one span, 8.8 KB for twenty.
std::string Message(int servers) {
  static constexpr const char* kServices[] = {"order-service", "payment-gateway", "user-center",
                                              "inventory", "notification-hub"};
  static constexpr const char* kPaths[] = {"/api/v1/orders", "/api/v1/orders/{id}/items",
                                           "/user/profile", "/pay/callback", "/stock/query"};
  static constexpr const char* kNames[] = {"get", "post", "GET", "order.list", "put"};
  Lcg rng;
  const std::string trace = rng.Hex(16);
  std::string parent;
  std::string msg = "[";
  const int spans = servers > 1 ? servers + 1 : servers;
  for (int i = 0; i < spans; ++i) {
    const std::string id = rng.Hex(16);
    const char* name = rng.Pick(kNames);
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, R"("timestamp":%)" PRIu64 R"(,"duration":%)" PRIu64,
                  1565874436212000 + rng.Next() % 1000000000, 100 + rng.Next() % 900000);
    if (i > 0) msg += ",";
    msg += R"({"traceId":")" + trace + R"(","id":")" + id + R"(",)";
    if (!parent.empty()) msg += R"("parentId":")" + parent + R"(",)";
    msg += R"("kind":")" + std::string(i < servers ? "SERVER" : "CLIENT") + R"(","name":")" + name +
           R"(",)" + numbers + ",";
    msg += R"("localEndpoint":{"serviceName":")" + std::string(rng.Pick(kServices)) +
           R"(","ipv4":"10.1.)" + std::to_string(rng.Next() % 256) + "." +
           std::to_string(rng.Next() % 256) + R"("},)";
    if (i % 2 == 0) {
      msg += R"("remoteEndpoint":{"ipv4":"10.2.0.)" + std::to_string(rng.Next() % 256) +
             R"(","port":)" + std::to_string(1024 + rng.Next() % 60000) + "},";
    }
    msg += R"("tags":{"http.method":"GET","http.path":")" + std::string(rng.Pick(kPaths)) +
           R"(","http.status_code":"200","mvc.controller.class":"OrderController",)"
           R"("mvc.controller.method":"listOrders"},"shared":false})";
    parent = id;
  }
  msg += "]";
  return msg;
}

// Accepts every datagram without looking at it; optionally counts the bytes.
class StubSink : public lp::DatagramSink {
 public:
  explicit StubSink(size_t* wire_bytes) : wire_bytes_(wire_bytes) {}
  SendManyResult SendMany(std::span<mmsghdr> msgs) override {
    if (wire_bytes_ != nullptr) {
      for (const mmsghdr& m : msgs) {
        for (size_t i = 0; i < m.msg_hdr.msg_iovlen; ++i)
          *wire_bytes_ += m.msg_hdr.msg_iov[i].iov_len;
      }
    }
    return {static_cast<int>(msgs.size()), 0};
  }
  int SendOne(const msghdr&) override { return 0; }
  size_t MaxDatagram() const override { return lp::kMaxUdpPayloadIpv4; }
  std::string Describe() const override { return "stub"; }
  std::optional<lp::Error> Close() override { return std::nullopt; }

 private:
  size_t* wire_bytes_;
};

size_t WireBytes(const std::string& msg) {
  size_t bytes = 0;
  conf::InstallSinkFactory([&bytes] { return std::make_unique<StubSink>(&bytes); });
  service::MsgProcess(msg);
  conf::InstallSinkFactory({});
  return bytes;
}

void BM_MessageToDatagrams(benchmark::State& state) {
  const std::string msg = Message(static_cast<int>(state.range(0)));
  const size_t wire = WireBytes(msg);
  conf::InstallSinkFactory([] { return std::make_unique<StubSink>(nullptr); });
  for (auto _ : state) service::MsgProcess(msg);
  conf::InstallSinkFactory({});
  state.counters["msg_bytes"] = static_cast<double>(msg.size());
  state.counters["wire_bytes"] = static_cast<double>(wire);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

void BM_MemcpyOfWireBytes(benchmark::State& state) {
  const size_t wire = WireBytes(Message(static_cast<int>(state.range(0))));
  std::vector<char> src(wire, 'x'), dst(wire);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), wire);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["wire_bytes"] = static_cast<double>(wire);
}

void SpanCounts(benchmark::internal::Benchmark* b) {
  for (int n : kSpanCounts) b->Arg(n);
}

BENCHMARK(BM_MessageToDatagrams)->Apply(SpanCounts);
BENCHMARK(BM_MemcpyOfWireBytes)->Apply(SpanCounts);

// Prints, after the usual table, our time per message against the baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median stands for the run; else the single run does.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = run.run_name.str();
      if (!median && seen_median_.count(name)) continue;
      if (median) seen_median_.insert(name);
      const size_t slash = name.find('/');
      times_[name.substr(slash + 1)][name.substr(0, slash)] = run.GetAdjustedRealTime();
      if (run.counters.count("msg_bytes")) {
        msg_bytes_[name.substr(slash + 1)] = run.counters.at("msg_bytes");
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-8s %10s %12s %14s %12s %8s\n", "spans", "msg bytes", "ours (ns)",
                "memcpy (ns)", "wire bytes", "ratio");
    for (int n : kSpanCounts) {
      auto& t = times_[std::to_string(n)];
      const double ours = t["BM_MessageToDatagrams"], base = t["BM_MemcpyOfWireBytes"];
      if (ours == 0 || base == 0) continue;
      std::printf("%-8d %10.0f %12.0f %14.1f %12zu %8.1f\n", n, msg_bytes_[std::to_string(n)], ours,
                  base, WireBytes(Message(n)), ours / base);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
  std::map<std::string, double> msg_bytes_;
  std::set<std::string> seen_median_;
};

}  // namespace

int main(int argc, char** argv) {
  // On a shared, noisy machine the ratio is only fair when both sides see the same noise:
  // unless told otherwise, repeat every run in random interleaving and keep the medians.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=10";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool told = false;
  for (int i = 1; i < argc; ++i)
    told |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  if (!told) {
    args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), aggregates.data()});
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
