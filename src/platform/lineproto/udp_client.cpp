#include "platform/lineproto/udp_client.hpp"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/base/errno_text.hpp"

namespace platform::lineproto {
namespace {

using base::ErrnoText;
using base::UniqueFd;

// sendmmsg takes at most this many messages per call, and a msghdr at most this many iovecs.
constexpr size_t kMaxMessagesPerCall = 1024;
constexpr size_t kMaxIovPerMessage = IOV_MAX;
// " " and the longest time, "-9223372036854775806", and the newline.
constexpr size_t kMaxTimeText = 22;

std::string FormatAddress(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
  ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  std::string out = "[";
  out.append(text).append("]:").append(std::to_string(ntohs(in6.sin6_port)));
  return out;
}

}  // namespace

Result<std::unique_ptr<UdpSocketSink>> UdpSocketSink::Connect(const base::SocketAddress& remote,
                                                              std::string_view address) {
  auto sink = std::make_unique<UdpSocketSink>();
  if (MaybeError error = sink->Open(remote, address); !error.ok()) return *error;
  return sink;
}

MaybeError UdpSocketSink::Open(const base::SocketAddress& remote, std::string_view address) {
  auto fail = [&](std::string_view step, int code) {
    return Error{
        "dial udp " + std::string(address) + ": " + std::string(step) + ": " + ErrnoText(code),
        code};
  };
  UniqueFd fd(::socket(remote.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (fd.get() < 0) return fail("socket", errno);
  if (::connect(fd.get(), remote.get(), remote.length) != 0) return fail("connect", errno);
  fd_ = std::move(fd);
  remote_ = remote.storage;
  max_datagram_ = remote.family() == AF_INET6 ? kMaxUdpPayloadIpv6 : kMaxUdpPayloadIpv4;
  return std::nullopt;
}

std::string UdpSocketSink::Describe() const {
  // Only error texts need it, so the local address is looked up here rather than per socket.
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (fd_.get() < 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return "?->" + FormatAddress(remote_);
  }
  return FormatAddress(local) + "->" + FormatAddress(remote_);
}

DatagramSink::SendManyResult UdpSocketSink::SendMany(std::span<mmsghdr> msgs) {
  if (msgs.size() == 1) {
    // The usual write: one point, one datagram. send(2) of one buffer costs less than
    // sendmmsg(2) or sendmsg(2) over the point's pieces (bench/udp_send_bench), more than
    // gathering them here pays.
    const msghdr& m = msgs[0].msg_hdr;
    const void* data = m.msg_iovlen == 1 ? m.msg_iov[0].iov_base : nullptr;
    size_t size = m.msg_iovlen == 1 ? m.msg_iov[0].iov_len : 0;
    if (m.msg_iovlen != 1) {
      flat_.clear();
      for (size_t i = 0; i < m.msg_iovlen; ++i) {
        flat_.append(static_cast<const char*>(m.msg_iov[i].iov_base), m.msg_iov[i].iov_len);
      }
      data = flat_.data();
      size = flat_.size();
    }
    while (true) {
      const ssize_t sent = ::send(fd_.get(), data, size, 0);
      if (sent >= 0) {
        msgs[0].msg_len = static_cast<unsigned>(sent);
        return {1, 0};
      }
      if (errno != EINTR) return {-1, errno};
    }
  }
  while (true) {
    int sent = ::sendmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(msgs.size()), 0);
    if (sent >= 0) return {sent, 0};
    if (errno != EINTR) return {-1, errno};
  }
}

MaybeError UdpSocketSink::Close() {
  // Released first: a descriptor number that is closed may be reused by another thread at once.
  const int fd = fd_.Release();
  if (fd < 0) return Error{"close udp " + Describe() + ": use of closed network connection"};
  if (::close(fd) != 0) {
    int code = errno;
    return Error{"close udp " + Describe() + ": " + ErrnoText(code), code};
  }
  return std::nullopt;
}

struct UdpClient::Scratch {
  std::vector<iovec> iov;
  std::vector<size_t> starts;  // first iovec of each datagram, plus the end
  std::vector<size_t> sizes;   // payload bytes of each datagram
  std::vector<mmsghdr> msgs;
  std::deque<std::string> flat;  // datagrams gathered from more iovecs than one msghdr takes
  std::vector<std::array<char, kMaxTimeText>> times;  // " <time>\n" of points with time
};

Result<UdpClient> UdpClient::Dial(const base::SocketAddress& remote, std::string_view address,
                                  size_t payload_size) {
  UdpClient client = ForSocket(payload_size);
  if (MaybeError error = client.Connect(remote, address); !error.ok()) return *error;
  return client;
}

UdpClient UdpClient::ForSocket(size_t payload_size) {
  auto socket = std::make_unique<UdpSocketSink>();
  UdpSocketSink* own = socket.get();
  UdpClient client(std::move(socket), payload_size);
  client.socket_ = own;
  return client;
}

MaybeError UdpClient::Connect(const base::SocketAddress& remote, std::string_view address) {
  if (socket_ == nullptr) std::abort();  // a client on a sink of the caller's
  return socket_->Open(remote, address);
}

UdpClient::UdpClient(std::unique_ptr<DatagramSink> sink, size_t payload_size)
    : sink_(std::move(sink)),
      payload_size_(payload_size == 0 ? kDefaultPayloadSize : payload_size),
      scratch_(std::make_unique<Scratch>()) {}

UdpClient::UdpClient(UdpClient&&) noexcept = default;
UdpClient& UdpClient::operator=(UdpClient&&) noexcept = default;
UdpClient::~UdpClient() = default;

MaybeError UdpClient::SendError(int code) const {
  return Error{"write udp " + sink_->Describe() + ": write: " + ErrnoText(code), code};
}

MaybeError UdpClient::CheckFits(const Point& point) const {
  size_t needed = point.line_size() + 1 + (point.time() ? kMaxTimeText - 1 : 0);
  size_t limit = sink_->MaxDatagram();
  if (needed <= limit) return std::nullopt;
  return Error{"line too long for one datagram: " + std::to_string(needed) + " > " +
               std::to_string(limit)};
}

MaybeError UdpClient::Close() { return sink_->Close(); }

MaybeError UdpClient::Write(const PointBatch& batch) {
  Scratch& s = *scratch_;
  s.iov.clear();
  s.starts.clear();
  s.sizes.clear();
  s.flat.clear();
  s.times.clear();
  const std::span<const Point> points = batch.points();
  // Reserved up front: iovecs point into these arrays.
  s.times.reserve(std::count_if(points.begin(), points.end(),
                                [](const Point& p) { return p.time().has_value(); }));

  size_t datagram_start = 0;
  size_t datagram_bytes = 0;
  auto close_datagram = [&] {
    size_t count = s.iov.size() - datagram_start;
    if (count > kMaxIovPerMessage) {
      std::string& flat = s.flat.emplace_back();
      flat.reserve(datagram_bytes);
      for (size_t i = datagram_start; i < s.iov.size(); ++i) {
        flat.append(static_cast<const char*>(s.iov[i].iov_base), s.iov[i].iov_len);
      }
      s.iov.resize(datagram_start);
      s.iov.push_back({flat.data(), flat.size()});
    }
    s.starts.push_back(datagram_start);
    s.sizes.push_back(datagram_bytes);
    datagram_start = s.iov.size();
    datagram_bytes = 0;
  };

  for (const Point& point : points) {
    const size_t pieces = point.piece_count();
    size_t time_size = 0;
    char* time_text = nullptr;
    if (point.time()) {
      time_text = s.times.emplace_back().data();
      time_text[0] = ' ';
      char* end = std::to_chars(time_text + 1, time_text + kMaxTimeText - 1,
                                RoundTime(*point.time(), batch.precision_nanos()))
                      .ptr;
      *end++ = '\n';
      time_size = static_cast<size_t>(end - time_text);
    }
    size_t line_bytes = point.line_size() + (time_text ? time_size : 1);
    if (datagram_bytes > 0 && datagram_bytes + line_bytes > payload_size_) close_datagram();
    for (size_t i = 0; i < pieces; ++i) {
      // The newline sits right after the last piece, in the same buffer.
      size_t extra = (i + 1 == pieces && !time_text) ? 1 : 0;
      std::string_view piece = point.piece(i);
      s.iov.push_back({const_cast<char*>(piece.data()), piece.size() + extra});
    }
    if (time_text) s.iov.push_back({time_text, time_size});
    datagram_bytes += line_bytes;
  }
  if (datagram_bytes > 0) close_datagram();

  const size_t count = s.starts.size();
  s.starts.push_back(s.iov.size());
  s.msgs.assign(count, mmsghdr{});
  for (size_t i = 0; i < count; ++i) {
    s.msgs[i].msg_hdr.msg_iov = s.iov.data() + s.starts[i];
    s.msgs[i].msg_hdr.msg_iovlen = s.starts[i + 1] - s.starts[i];
  }

  MaybeError last_error;
  size_t next = 0;
  while (next < count) {
    size_t chunk = std::min(count - next, kMaxMessagesPerCall);
    DatagramSink::SendManyResult result = sink_->SendMany({s.msgs.data() + next, chunk});
    if (result.sent <= 0) {
      // The first datagram failed and was not sent; its errno is known.
      last_error = SendError(result.error != 0 ? result.error : EIO);
      ++next;
      continue;
    }
    for (size_t i = next; i < next + static_cast<size_t>(result.sent); ++i) {
      sent_.bytes += s.sizes[i];
    }
    sent_.datagrams += static_cast<uint64_t>(result.sent);
    next += static_cast<size_t>(result.sent);
    if (static_cast<size_t>(result.sent) >= chunk) continue;
    // Datagram `next` failed after others had gone out, and sendmmsg dropped its errno. It is
    // not sent again: a failed datagram is lost, as any other.
    last_error =
        Error{"write udp " + sink_->Describe() + ": write: " + std::string(kUnreportedErrorText)};
    ++next;
  }
  return last_error;
}

}  // namespace platform::lineproto
