#pragma once
// Writing point batches to an InfluxDB UDP listener.
//
// Packing rule of one Write, with payload size P (0 selects kDefaultPayloadSize): lines are
// gathered into a datagram in batch order; before a line whose length plus its newline would
// make a non-empty datagram exceed P, that datagram is sent and a new one begun. A line is never
// split, so a line longer than P travels alone. Every datagram is sent once at most: a failed
// one is lost, its error remembered (a later failure replacing an earlier one), and the rest
// still go out. Write gives the error of the last failed datagram, or nothing.
//
// The datagrams of one Write go out in as few sendmmsg(2) calls as possible, gathered from
// iovecs that point into the points' own pieces: nothing is copied in user space (but for a
// datagram of more pieces than one msghdr takes, which is gathered into one buffer). A Write of
// a single datagram, the usual one, is gathered by the socket sink and sent with send(2). When the
// first datagram of a call fails, its errno is the datagram's error. sendmmsg drops the errno of
// a datagram that fails after others of the same call went out (typically it used up a refusal
// reported for an earlier datagram); that datagram is not sent again either, and its error is
// kUnreportedErrorText, so that a refused listener still fails the write.
//
// A DatagramSink is the narrow socket layer under the sender; UdpSocketSink is the real one
// (it repeats a call interrupted by a signal, which sent nothing), tests and benchmarks supply
// others. Both connect to an address they are given: resolving names is the caller's business.
//
// Thread safety: a UdpClient and its sink belong to one thread at a time.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/socket_address.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/lineproto/point.hpp"

namespace platform::lineproto {

inline constexpr size_t kDefaultPayloadSize = 512;
// The largest UDP payload one datagram can carry.
inline constexpr size_t kMaxUdpPayloadIpv4 = 65507;  // 65535 - IPv4 header - UDP header
inline constexpr size_t kMaxUdpPayloadIpv6 = 65527;  // 65535 - UDP header
inline constexpr std::string_view kUnreportedErrorText =
    "datagram not sent; the kernel gave no reason (most likely a refusal reported for an "
    "earlier datagram)";

class DatagramSink {
 public:
  struct SendManyResult {
    int sent;   // datagrams sent from the front of the span, or -1: the first one failed
    int error;  // errno when sent is -1
  };

  virtual ~DatagramSink() = default;
  // As sendmmsg(2) on a connected socket: sends in order, stops at the first failure and
  // reports its errno only when no datagram was sent. REQUIRES: !msgs.empty().
  virtual SendManyResult SendMany(std::span<mmsghdr> msgs) = 0;
  // The largest datagram payload this sink can send.
  virtual size_t MaxDatagram() const = 0;
  // "local->remote", for error texts ("?" for a local address no longer known).
  virtual std::string Describe() const = 0;
  virtual MaybeError Close() = 0;
};

// A UDP socket connected to one address; the socket is closed by Close or on destruction, and
// a closed sink may Open a new one.
class UdpSocketSink : public DatagramSink {
 public:
  UdpSocketSink() = default;  // closed

  // Opens a socket connected to `remote`, as Open does.
  static Result<std::unique_ptr<UdpSocketSink>> Connect(const base::SocketAddress& remote,
                                                        std::string_view address);

  // Opens a new socket connected to `remote`; `address` names it in error texts ("dial udp
  // <address>: socket: ..." or "... connect: ..."). REQUIRES: closed.
  MaybeError Open(const base::SocketAddress& remote, std::string_view address);

  SendManyResult SendMany(std::span<mmsghdr> msgs) override;
  size_t MaxDatagram() const override { return max_datagram_; }
  // The local address is asked of the socket, so a closed sink describes it as "?".
  std::string Describe() const override;
  MaybeError Close() override;

 private:
  base::UniqueFd fd_;
  size_t max_datagram_ = kMaxUdpPayloadIpv4;
  sockaddr_storage remote_{};
  std::string flat_;  // a lone datagram's pieces, gathered; kept from one send to the next
};

class UdpClient {
 public:
  // A client on a socket connected to `remote` (named `address` in error texts); fails when no
  // socket can be made. `payload_size` 0 selects kDefaultPayloadSize.
  static Result<UdpClient> Dial(const base::SocketAddress& remote, std::string_view address,
                                size_t payload_size);
  // A client on a UDP socket of its own, closed until Connect. Closing and connecting it again
  // gives a new socket each time, while the client's write buffers are kept: a task that sends
  // through one such client, one socket after another, reaches a steady state without
  // allocation.
  static UdpClient ForSocket(size_t payload_size);

  UdpClient(std::unique_ptr<DatagramSink> sink, size_t payload_size);
  UdpClient(UdpClient&&) noexcept;
  UdpClient& operator=(UdpClient&&) noexcept;
  ~UdpClient();

  // Opens the client's new socket, connected to `remote` (see UdpSocketSink::Open).
  // REQUIRES: made by ForSocket, and closed.
  MaybeError Connect(const base::SocketAddress& remote, std::string_view address);

  // Sends every point of `batch` by the packing rule; the error of the last failed datagram.
  MaybeError Write(const PointBatch& batch);

  // "line too long for one datagram: N > LIMIT" when the datagram that `point` needs alone
  // (its line plus the newline, N bytes; room for the longest time when it has one) is larger
  // than the sink can send (LIMIT). Such a point would fail every write that carries it.
  MaybeError CheckFits(const Point& point) const;

  MaybeError Close();
  size_t payload_size() const { return payload_size_; }

  // What the sink took, over the client's life: datagrams and their payload bytes.
  struct Sent {
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
  };
  const Sent& sent() const { return sent_; }

 private:
  struct Scratch;
  MaybeError SendError(int code) const;
  std::unique_ptr<DatagramSink> sink_;
  UdpSocketSink* socket_ = nullptr;  // sink_, when it is the client's own socket
  size_t payload_size_;
  std::unique_ptr<Scratch> scratch_;  // buffers reused from one write to the next
  Sent sent_;
};

}  // namespace platform::lineproto
