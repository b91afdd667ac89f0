// ingest_probe: the measuring end of the ingestion benchmark (bench/ingest/run).
//
//   ingest_probe udp <expected> <quiet_ms>
//       Binds a UDP socket on 127.0.0.1 (free port), prints the port as one line, then counts
//       datagrams until <expected> have arrived or none came for <quiet_ms> after the first.
//   ingest_probe lines <expected> <quiet_ms>
//       Counts lines on standard input the same way (a consumer's output piped in).
//   ingest_probe now
//       Prints the monotonic clock, for the caller's own time stamps.
//   ingest_probe cpu <pid>
//       Prints the CPU time (user + system, nanoseconds, its exited threads included) that
//       process <pid> has used so far: its process CPU clock, finer than the 10 ms ticks of
//       /proc/<pid>/stat.
// Both end by printing: "count <n> first_ns <t> last_ns <t> bytes <b>" on a monotonic clock
// (CLOCK_MONOTONIC, nanoseconds), so the caller can relate them to its own time stamps; <b> is
// the payload bytes received (datagrams) or read (lines).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void Report(long long count, long long first, long long last, long long bytes) {
  std::printf("count %lld first_ns %lld last_ns %lld bytes %lld\n", count, first, last, bytes);
  std::fflush(stdout);
}

int Udp(long long expected, int quiet_ms) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = 256 << 20;
  // Root may exceed rmem_max; otherwise take what the system allows.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  constexpr int kBatch = 256;
  static char bufs[kBatch][2048];
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  long long count = 0, first = 0, last = 0, bytes = 0;
  while (count < expected) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, count == 0 ? 120000 : quiet_ms);
    if (ready <= 0) break;
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {bufs[i], sizeof bufs[i]};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    long long now = NowNs();
    if (count == 0) first = now;
    last = now;
    count += n;
    for (int i = 0; i < n; ++i) bytes += msgs[i].msg_len;
  }
  Report(count, first, last, bytes);
  return 0;
}

int Lines(long long expected, int quiet_ms) {
  static char buf[1 << 16];
  long long count = 0, first = 0, last = 0, bytes = 0;
  while (count < expected) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&pfd, 1, count == 0 ? 120000 : quiet_ms);
    if (ready <= 0) break;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    bytes += n;
    long long now = NowNs();
    long long lines = 0;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    if (lines == 0) continue;
    if (count == 0) first = now;
    last = now;
    count += lines;
  }
  Report(count, first, last, bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "now") == 0) {
    std::printf("%lld\n", NowNs());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "cpu") == 0) {
    clockid_t clock;
    timespec ts;
    const int failed = clock_getcpuclockid(static_cast<pid_t>(std::atol(argv[2])), &clock);
    if (failed != 0 || clock_gettime(clock, &ts) != 0) {
      std::fprintf(stderr, "ingest_probe: CPU clock of %s: %s\n", argv[2],
                   std::strerror(failed != 0 ? failed : errno));
      return 1;
    }
    std::printf("%lld\n", ts.tv_sec * 1000000000LL + ts.tv_nsec);
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s udp|lines <expected> <quiet_ms> | now | cpu <pid>\n", argv[0]);
    return 2;
  }
  long long expected = std::atoll(argv[2]);
  int quiet_ms = std::atoi(argv[3]);
  if (std::strcmp(argv[1], "udp") == 0) return Udp(expected, quiet_ms);
  if (std::strcmp(argv[1], "lines") == 0) return Lines(expected, quiet_ms);
  return 2;
}
