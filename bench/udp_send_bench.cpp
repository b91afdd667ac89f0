// Real sends on loopback: our sender (one Write of a point batch: packing, then sendmmsg over
// iovecs that point into the points) against a bare loop of send(2) calls of the same,
// already flattened datagrams on a connected socket (and, for reference, one bare sendmmsg of
// them). A thread drains the receiving socket.
// After the runs it prints, per batch, both times and their ratio.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/lineproto/point.hpp"
#include "platform/lineproto/udp_client.hpp"

namespace {

namespace lp = platform::lineproto;

// A bound loopback socket and a thread that reads and drops everything sent to it.
class Drain {
 public:
  Drain() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_.load(std::memory_order_relaxed)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) (void)::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      }
    });
  }
  ~Drain() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Drain& TheDrain() {
  static Drain drain;
  return drain;
}

struct Shape {
  const char* name;
  int points;
  size_t other_bytes;  // size of the shared `other` tag value
};

// Batches like the writes of one message: k api_info points sharing a message text.
constexpr Shape kShapes[] = {
    {"1x2KB", 1, 2000},   {"5x2KB", 5, 2000},   {"20x2KB", 20, 2000},
    {"20x8KB", 20, 8000}, {"100x40B", 100, 40},  // short lines, packed 512 bytes a datagram
};

lp::PointBatch MakeBatch(const Shape& shape) {
  lp::PointBatch batch = std::move(*lp::PointBatch::Make({}));
  std::string text(shape.other_bytes, 'x');
  for (size_t i = 0; i < text.size(); i += 13) text[i] = ',';
  const lp::SharedTagValue other(text);
  for (int i = 0; i < shape.points; ++i) {
    const std::string path = "/api/v1/orders/" + std::to_string(i);
    const lp::Tag tags[] = {{"other", other}, {"path", path}, {"sysName", "order-service"}};
    const lp::Field fields[] = {{"value", int64_t{1000 + i}}};
    batch.AddPoint(std::move(*lp::MakePoint("api_info", tags, fields)));
  }
  return batch;
}

// The datagrams that one Write of `batch` sends, flattened, captured through a stub sink.
std::vector<std::string> Datagrams(const lp::PointBatch& batch) {
  class Capture : public lp::DatagramSink {
   public:
    explicit Capture(std::vector<std::string>* out) : out_(out) {}
    SendManyResult SendMany(std::span<mmsghdr> msgs) override {
      for (const mmsghdr& m : msgs) {
        std::string d;
        for (size_t i = 0; i < m.msg_hdr.msg_iovlen; ++i) {
          d.append(static_cast<const char*>(m.msg_hdr.msg_iov[i].iov_base),
                   m.msg_hdr.msg_iov[i].iov_len);
        }
        out_->push_back(std::move(d));
      }
      return {static_cast<int>(msgs.size()), 0};
    }
    size_t MaxDatagram() const override { return lp::kMaxUdpPayloadIpv4; }
    std::string Describe() const override { return "capture"; }
    lp::MaybeError Close() override { return std::nullopt; }

   private:
    std::vector<std::string>* out_;
  };
  std::vector<std::string> out;
  lp::UdpClient client(std::make_unique<Capture>(&out), 0);
  (void)client.Write(batch);
  return out;
}

void BM_OurWrite(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const lp::PointBatch batch = MakeBatch(shape);
  platform::base::SocketAddress drain;
  auto& in = reinterpret_cast<sockaddr_in&>(drain.storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(TheDrain().port()));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  drain.length = sizeof in;
  lp::Result<lp::UdpClient> client = lp::UdpClient::Dial(drain, TheDrain().address(), 0);
  if (!client) {
    state.SkipWithError(client.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    if (auto error = client->Write(batch); !error.ok()) {
      state.SkipWithError(error->text.c_str());
      break;
    }
  }
  state.SetLabel(shape.name);
  state.counters["datagrams"] = static_cast<double>(Datagrams(batch).size());
}

// A UDP socket connected to the drain, for the bare baselines.
int ConnectToDrain() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(TheDrain().port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

void BM_BareSendLoop(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const std::vector<std::string> datagrams = Datagrams(MakeBatch(shape));
  const int fd = ConnectToDrain();
  for (auto _ : state) {
    for (const std::string& d : datagrams) {
      if (::send(fd, d.data(), d.size(), 0) < 0) {
        state.SkipWithError("send failed");
        break;
      }
    }
  }
  ::close(fd);
  state.SetLabel(shape.name);
  state.counters["datagrams"] = static_cast<double>(datagrams.size());
}

// For reference: one bare sendmmsg(2) call over the same flattened datagrams, which shows how
// much of the difference is the system call itself.
void BM_BareSendmmsg(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  std::vector<std::string> datagrams = Datagrams(MakeBatch(shape));
  std::vector<iovec> iov(datagrams.size());
  std::vector<mmsghdr> msgs(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) {
    iov[i] = {datagrams[i].data(), datagrams[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int fd = ConnectToDrain();
  for (auto _ : state) {
    if (::sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0) !=
        static_cast<int>(msgs.size())) {
      state.SkipWithError("sendmmsg failed");
      break;
    }
  }
  ::close(fd);
  state.SetLabel(shape.name);
}

void AllShapes(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < std::size(kShapes); ++i) b->Arg(static_cast<int>(i));
}

BENCHMARK(BM_OurWrite)->Apply(AllShapes);
BENCHMARK(BM_BareSendLoop)->Apply(AllShapes);
BENCHMARK(BM_BareSendmmsg)->Apply(AllShapes);

// Prints, after the usual table, our time per batch against the bare send loop's.
class RatioReporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    TimesReporter::Finalize();
    std::printf("\n%-10s %10s %14s %14s %8s %14s\n", "batch", "datagrams", "ours (ns)",
                "send loop (ns)", "ratio", "sendmmsg (ns)");
    for (size_t i = 0; i < std::size(kShapes); ++i) {
      const std::string arg = std::to_string(i);
      const double ours = Get(arg, "BM_OurWrite").real_ns;
      const double base = Get(arg, "BM_BareSendLoop").real_ns;
      if (ours == 0 || base == 0) continue;
      std::printf("%-10s %10zu %14.0f %14.0f %8.2f %14.0f\n", kShapes[i].name,
                  Datagrams(MakeBatch(kShapes[i])).size(), ours, base, ours / base,
                  Get(arg, "BM_BareSendmmsg").real_ns);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return bench::RunInterleaved(argc, argv, reporter);
}
