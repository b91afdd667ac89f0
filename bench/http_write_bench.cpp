// The HTTP writer on loopback: one Write of a batch of line-protocol lines (gzip or not: the
// request built, sent on the kept-alive connection, the 204 read and classified) against a bare
// send(2) of the same uncompressed request bytes on a connected socket and a read of the same
// answer. A thread plays the store: it reads each request by its Content-Length and answers 204.
// After the runs it prints, per batch size, lines per second and the ratio of each Write to the
// bare exchange, and the gzip ratio of the body.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/lineproto/http_writer.hpp"
#include "platform/lineproto/impl/gzip.hpp"

namespace {

namespace lp = platform::lineproto;

constexpr std::string_view kAnswer = "HTTP/1.1 204 No Content\r\n\r\n";

// A loopback listener whose thread answers every request of every connection with 204.
class Store {
 public:
  Store() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread(Serve, c).detach();
      }
    });
  }
  ~Store() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  static void Serve(int c) {
    std::vector<char> buf(1 << 20);
    std::string head;
    for (;;) {
      // The head, byte runs up to the blank line; then the body by its length.
      size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        head.append(buf.data(), static_cast<size_t>(n));
      }
      const size_t at = head.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      size_t have = head.size() - end - 4;
      head.clear();
      if (have > length) have = length;  // nothing is pipelined here
      while (have < length) {
        const ssize_t n = ::recv(c, buf.data(), std::min(buf.size(), length - have), 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        have += static_cast<size_t>(n);
      }
      if (::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) {
        ::close(c);
        return;
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

Store& TheStore() {
  static Store store;
  return store;
}

constexpr int kBatches[] = {100, 1000, 5000};

// `count` lines shaped like the service's points (other as a field, two tags, explicit times).
std::string Lines(int count) {
  bench::Lcg rng(7);
  static constexpr const char* kPaths[] = {"/api/v1/orders", "/api/v1/orders/{id}/items",
                                           "/user/profile", "/pay/callback", "/stock/query"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "api_info,path=";
    out += rng.Pick(kPaths);
    out += ",sysName=order-service value=" + std::to_string(100 + rng.Next() % 900000) +
           "i,other=\"GET " + rng.Hex(16) + " trace " + rng.Hex(32) + "\" " +
           std::to_string(1565874436212000000 + i) + "\n";
  }
  return out;
}

lp::HttpWriterOptions Options(bool gzip) {
  lp::HttpWriterOptions options;
  options.url =
      lp::ParseWriteUrl("http://127.0.0.1:" + std::to_string(TheStore().port()) + "/write?db=t")
          .value();
  options.gzip = gzip;
  return options;
}

void BM_Write(benchmark::State& state, bool gzip) {
  const int count = kBatches[state.range(0)];
  const std::string lines = Lines(count);
  lp::HttpWriter writer(Options(gzip));
  for (auto _ : state) {
    const lp::WriteOutcome outcome = writer.Write(lines);
    if (outcome.kind != lp::WriteOutcome::Kind::kStored) {
      state.SkipWithError(outcome.text.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
void BM_WriteGzip(benchmark::State& state) { BM_Write(state, true); }
void BM_WritePlain(benchmark::State& state) { BM_Write(state, false); }

// The same request bytes, built once, sent with send(2) and the answer read with recv(2).
void BM_BareExchange(benchmark::State& state) {
  const int count = kBatches[state.range(0)];
  const std::string lines = Lines(count);
  const std::string request =
      "POST /write?db=t&precision=ns HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
      std::to_string(lines.size()) + "\r\n\r\n" + lines;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(TheStore().port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  char answer[64];
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    size_t got = 0;
    while (got < kAnswer.size()) {
      const ssize_t n = ::recv(fd, answer + got, kAnswer.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < kAnswer.size()) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * count);
}

void AllBatches(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < std::size(kBatches); ++i) b->Arg(static_cast<int>(i));
}

BENCHMARK(BM_WriteGzip)->Apply(AllBatches);
BENCHMARK(BM_WritePlain)->Apply(AllBatches);
BENCHMARK(BM_BareExchange)->Apply(AllBatches);

// The gzip body's size, as the writer compresses it.
size_t GzipSize(const std::string& lines) {
  lp::impl::GzipEncoder gzip;
  std::string out;
  return !gzip.Compress(lines, out).ok() ? 0 : out.size();
}

class RatioReporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    TimesReporter::Finalize();
    std::printf("\n%-7s %11s %10s %13s %13s %13s %10s %10s\n", "lines", "body bytes", "gzip bytes",
                "gzip lines/s", "plain lines/s", "bare lines/s", "gzip/bare", "plain/bare");
    for (size_t i = 0; i < std::size(kBatches); ++i) {
      const std::string arg = std::to_string(i);
      const double gzip = Get(arg, "BM_WriteGzip").real_ns;
      const double plain = Get(arg, "BM_WritePlain").real_ns;
      const double bare = Get(arg, "BM_BareExchange").real_ns;
      if (gzip == 0 || plain == 0 || bare == 0) continue;
      const double n = kBatches[i];
      const std::string lines = Lines(kBatches[i]);
      std::printf("%-7d %11zu %10zu %13.0f %13.0f %13.0f %10.2f %10.2f\n", kBatches[i],
                  lines.size(), GzipSize(lines), n / gzip * 1e9, n / plain * 1e9, n / bare * 1e9,
                  gzip / bare, plain / bare);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return bench::RunInterleaved(argc, argv, reporter);
}
