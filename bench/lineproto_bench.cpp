// The whole path of one span message with the socket stubbed out: decode, convert to api_info
// points, encode and pack each point's write into a datagram (MsgProcess with a datagram
// sink that accepts everything), with one partition's workspace reused from message to message
// as the service does. The baseline, measured in the same run, is a memcpy of the bytes that
// the message puts on the wire: the sum of all datagram sizes of all its writes.
// After the runs it prints, per message, our time, the memcpy time, their ratio, and the
// allocations per message in the steady state (operator new calls, counted on this thread).

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "counting_new.hpp"
#include "platform/lineproto/impl/escape.hpp"
#include "platform/lineproto/udp_client.hpp"
#include "service/conf/settings.hpp"
#include "service/msg_process.hpp"
#include "service/span_decoder.hpp"

namespace {

namespace lp = platform::lineproto;

constexpr int kSpanCounts[] = {1, 2, 5, 10, 20};

// A realistic message with `servers` SERVER spans at its head and, for more than one, a CLIENT
// span after them.
std::string Message(int servers) {
  return bench::TraceMessage(servers > 1 ? servers + 1 : servers, servers, 0x1a7e);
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
  size_t MaxDatagram() const override { return lp::kMaxUdpPayloadIpv4; }
  std::string Describe() const override { return "stub"; }
  lp::MaybeError Close() override { return std::nullopt; }

 private:
  size_t* wire_bytes_;
};

// What one partition's task keeps from message to message, with the stub for a socket.
struct Partition {
  explicit Partition(size_t* wire_bytes)
      : workspace(conf::Settings{}, metrics.ForPartition(0)),
        client(std::make_unique<StubSink>(wire_bytes), 0) {}
  service::IngestMetrics metrics;
  service::MsgWorkspace workspace;
  service::SpanDecoder decoder;
  service::SpanList list;
  lp::UdpClient client;
};

// MsgProcess with the stub in place of the socket: decode, then convert and write.
void ProcessInto(const std::string& msg, Partition& partition) {
  (void)partition.decoder.Decode(msg, partition.list);
  service::WritePoints(msg, partition.list, partition.workspace, partition.client);
}

size_t WireBytes(const std::string& msg) {
  size_t bytes = 0;
  Partition partition(&bytes);
  ProcessInto(msg, partition);
  return bytes;
}

void BM_MessageToDatagrams(benchmark::State& state) {
  const std::string msg = Message(static_cast<int>(state.range(0)));
  const size_t wire = WireBytes(msg);
  Partition partition(nullptr);
  for (int i = 0; i < 3; ++i) ProcessInto(msg, partition);  // the steady state
  const uint64_t allocations_before = testing_support::ThreadAllocations();
  for (auto _ : state) ProcessInto(msg, partition);
  state.counters["allocs_per_msg"] =
      static_cast<double>(testing_support::ThreadAllocations() - allocations_before) /
      static_cast<double>(state.iterations());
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

// The escaping of the message text into `other`, in both forms, for messages of 0.5, 2 and 8 KB.
constexpr size_t kEscapeSizes[] = {512, 2048, 8192};

template <size_t (*Escape)(char*, std::string_view)>
void BM_Escape(benchmark::State& state) {
  const std::string msg = bench::TraceMessageOfSize(kEscapeSizes[state.range(0)]);
  std::vector<char> out(lp::impl::kEscapeRoom(msg.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Escape(out.data(), msg));
    benchmark::ClobberMemory();
  }
  state.counters["msg_bytes"] = static_cast<double>(msg.size());
}
BENCHMARK_TEMPLATE(BM_Escape, lp::impl::EscapeTagScalar)->DenseRange(0, 2);
BENCHMARK_TEMPLATE(BM_Escape, lp::impl::EscapeTagVector)->DenseRange(0, 2);

void SpanCounts(benchmark::internal::Benchmark* b) {
  for (int n : kSpanCounts) b->Arg(n);
}

BENCHMARK(BM_MessageToDatagrams)->Apply(SpanCounts);
BENCHMARK(BM_MemcpyOfWireBytes)->Apply(SpanCounts);

// Prints, after the usual table, our time per message against the baseline's.
class RatioReporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    TimesReporter::Finalize();
    std::printf("\n%-8s %10s %12s %14s %12s %8s %14s\n", "spans", "msg bytes", "ours (ns)",
                "memcpy (ns)", "wire bytes", "ratio", "allocs/msg");
    for (int n : kSpanCounts) {
      const std::string arg = std::to_string(n);
      const auto& ours = Get(arg, "BM_MessageToDatagrams");
      const double base = Get(arg, "BM_MemcpyOfWireBytes").real_ns;
      if (ours.real_ns == 0 || base == 0) continue;
      std::printf("%-8d %10.0f %12.0f %14.1f %12zu %8.1f %14.2f\n", n,
                  ours.counters.at("msg_bytes"), ours.real_ns, base, WireBytes(Message(n)),
                  ours.real_ns / base, ours.counters.at("allocs_per_msg"));
    }
    std::printf("\n%-10s %12s %12s %8s\n", "escape", "scalar (ns)", "vector (ns)", "ratio");
    for (size_t i = 0; i < std::size(kEscapeSizes); ++i) {
      const std::string arg = std::to_string(i);
      const auto& scalar = Get(arg, "BM_Escape<lp::impl::EscapeTagScalar>");
      const double vector = Get(arg, "BM_Escape<lp::impl::EscapeTagVector>").real_ns;
      if (scalar.real_ns == 0 || vector == 0) continue;
      std::printf("%-10.0f %12.0f %12.0f %8.2f\n", scalar.counters.at("msg_bytes"), scalar.real_ns,
                  vector, vector / scalar.real_ns);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return bench::RunInterleaved(argc, argv, reporter);
}
