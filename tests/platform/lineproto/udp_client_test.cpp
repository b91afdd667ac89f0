/*
 * Checks how UdpClient packs a batch's lines into datagrams, sends them and reports what failed.
 * The client hands its datagrams to a DatagramSink in groups, as sendmmsg takes them. The first
 * tests replace the socket by FakeSink, which plays scripted errors and records every attempt; the
 * later ones use loopback sockets, with RecordingSink standing between client and socket in one of
 * them. Throughout, lines keep their order, each gets a newline, and a datagram that failed isn't
 * sent again.
 */
#include "platform/lineproto/udp_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "refusing_udp_port.hpp"
#include "support.hpp"

namespace platform::lineproto {
namespace {

// The socket address of 127.0.0.1:<port>: the sender takes addresses, never names.
base::SocketAddress Loopback(int port) {
  // Port and address go in network byte order, and length has to be that of sockaddr_in: it tells
  // the socket calls how much of storage is meant.
  base::SocketAddress out;
  auto& in = reinterpret_cast<sockaddr_in&>(out.storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  out.length = sizeof in;
  return out;
}

std::string Gather(const msghdr& msg) {
  std::string out;
  for (size_t i = 0; i < msg.msg_iovlen; ++i) {
    out.append(static_cast<const char*>(msg.msg_iov[i].iov_base), msg.msg_iov[i].iov_len);
  }
  return out;
}

// Records what a sender hands to the socket layer. `failures` scripts errors: for a datagram
// whose content starts with a key, the errnos of its successive attempts (0: success). A
// datagram that fails after others of the same call went out reports no errno, as sendmmsg.
class FakeSink : public DatagramSink {
 public:
  struct Attempt {
    std::string datagram;
    int error;
  };

  explicit FakeSink(std::map<std::string, std::vector<int>> failures = {},
                    size_t max_datagram = kMaxUdpPayloadIpv4)
      : failures_(std::move(failures)), max_datagram_(max_datagram) {}

  // Stops at the first datagram that fails. If b fails, {a, b, c} gives {1, 0}: a went out, b's
  // errno is lost and c wasn't tried. If a itself fails the result is {-1, errno}. The client has
  // to work out from this alone which datagram to skip.
  SendManyResult SendMany(std::span<mmsghdr> msgs) override {
    ++send_many_calls;
    // The kernel takes at most 1024 messages in one sendmmsg and IOV_MAX buffers in one message.
    // ADD_FAILURE records a breach without returning, since the ASSERT macros can't be used in a
    // function that returns a value.
    if (msgs.size() > 1024) ADD_FAILURE() << "sendmmsg would take " << msgs.size();
    int sent = 0;
    for (mmsghdr& m : msgs) {
      if (m.msg_hdr.msg_iovlen > IOV_MAX) ADD_FAILURE() << "iovlen " << m.msg_hdr.msg_iovlen;
      int error = Try(Gather(m.msg_hdr));
      if (error != 0) return sent == 0 ? SendManyResult{-1, error} : SendManyResult{sent, 0};
      ++sent;
    }
    return {sent, 0};
  }
  size_t MaxDatagram() const override { return max_datagram_; }
  std::string Describe() const override { return "L->R"; }
  MaybeError Close() override { return std::nullopt; }

  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const Attempt& a : attempts) {
      if (a.error == 0) out.push_back(a.datagram);
    }
    return out;
  }

  std::vector<Attempt> attempts;
  int send_many_calls = 0;

 private:
  int Try(const std::string& datagram) {
    int error = 0;
    for (auto& [key, errors] : failures_) {
      // A matching key gives up its next errno, so a list is used up attempt by attempt, and an
      // empty one means success. The key "m,t=" matches each line built by LineOfSize, so its four
      // errnos fail four different datagrams.
      if (datagram.rfind(key, 0) == 0 && !errors.empty()) {
        error = errors.front();
        errors.erase(errors.begin());
      }
    }
    attempts.push_back({datagram, error});
    return error;
  }
  std::map<std::string, std::vector<int>> failures_;
  size_t max_datagram_;
};

// A line of exactly `size` (at least 10) bytes: "m,t=<letter...> f=1i".
Point LineOfSize(size_t size, char letter = 'x') {
  // "m,t=" and " f=1i" take 9 bytes, so LineOfSize(600) has 591 letters. With size 9 the empty tag
  // would be left out, and a smaller size would wrap the unsigned subtraction.
  const std::string value(size - 9, letter);
  const Tag tags[] = {{"t", value}};
  const Field fields[] = {{"f", int64_t{1}}};
  Result<Point> point = MakePoint("m", tags, fields);
  if (!point) std::abort();
  return std::move(*point);
}

PointBatch EmptyBatch() { return std::move(*PointBatch::Make({})); }

// lines are sizes without the newline, datagrams with it, hence 511 becomes 512. A payload of 0
// stands for the default, 512.
struct PackCase {
  std::vector<size_t> lines;
  size_t payload;
  std::vector<size_t> datagrams;  // sizes
};

TEST(UdpClientWrite, PackingRule) {
  // Lines join a datagram while the total with newlines stays within the payload. Six lines of
  // 100: 5 * 101 = 505 fits, a sixth would make 606, so it starts a new one. {510, 10} would give
  // 511 + 11 = 522 and is split. A line longer than the payload is neither refused nor cut: it
  // goes out alone, as the 11 bytes do with payload 5.
  const PackCase cases[] = {
      {{511}, 0, {512}},
      {{511, 10}, 0, {512, 11}},
      {{10, 511}, 0, {11, 512}},
      {{510, 10}, 0, {511, 11}},
      {{199, 299}, 0, {500}},
      {{100, 2000}, 0, {101, 2001}},
      {{2000, 100}, 0, {2001, 101}},
      {{600, 600, 600}, 0, {601, 601, 601}},
      {{100, 100, 100, 100, 100, 100}, 0, {505, 101}},
      {{100, 100, 100, 100, 100, 100}, 512, {505, 101}},
      {{199, 299, 400}, 1000, {901}},
      {{10}, 5, {11}},
      {{}, 0, {}},
  };
  for (const PackCase& c : cases) {
    PointBatch batch = EmptyBatch();
    std::string expected_bytes;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // A letter per line makes swapped or repeated lines visible in the bytes, where the sizes
      // alone might agree.
      Point point = LineOfSize(c.lines[i], static_cast<char>('a' + i));
      expected_bytes += point.Line() + "\n";
      batch.AddPoint(std::move(point));
    }
    auto sink = std::make_unique<FakeSink>();
    // Taken before the sink is moved away: the client owns the object from then on, but it stays
    // at its address, so the reference holds while the client lives.
    FakeSink& fake = *sink;
    UdpClient client(std::move(sink), c.payload);
    EXPECT_EQ(client.Write(batch), std::nullopt);
    std::vector<size_t> sizes;
    std::string all_bytes;
    for (const std::string& d : fake.Sent()) {
      sizes.push_back(d.size());
      all_bytes += d;
    }
    EXPECT_EQ(sizes, c.datagrams) << "lines " << testing::PrintToString(c.lines);
    EXPECT_EQ(all_bytes, expected_bytes);
    EXPECT_EQ(fake.send_many_calls, c.lines.empty() ? 0 : 1);
  }
}

TEST(UdpClientWrite, WorkedExampleIsOneDatagramOf228Bytes) {
  constexpr std::string_view message =
      R"([{"kind":"SERVER","name":"get","duration":1520,"localEndpoint":{"serviceName":"order-service"},"tags":{"http.method":"GET","http.path":"/api/orders"}}])";
  const Tag tags[] = {{"other", SharedTagValue(message)},
                      {"path", "GET /api/orders"},
                      {"sysName", "order-service"}};
  const Field fields[] = {{"value", int64_t{1520}}};
  PointBatch batch = EmptyBatch();
  batch.AddPoint(std::move(*MakePoint("api_info", tags, fields)));
  auto sink = std::make_unique<FakeSink>();
  FakeSink& fake = *sink;
  UdpClient client(std::move(sink), 0);
  ASSERT_EQ(client.Write(batch), std::nullopt);
  ASSERT_EQ(fake.Sent().size(), 1u);
  EXPECT_EQ(
      fake.Sent()[0],
      R"(api_info,other=[{"kind":"SERVER"\,"name":"get"\,"duration":1520\,"localEndpoint":{"serviceName":"order-service"}\,"tags":{"http.method":"GET"\,"http.path":"/api/orders"}}],path=GET\ /api/orders,sysName=order-service value=1520i)"
      "\n");
  EXPECT_EQ(fake.Sent()[0].size(), 228u);
}

TEST(UdpClientWrite, TimesAreRoundedToThePrecision) {
  Result<PointBatch> batch = PointBatch::Make({.precision = "s"});
  ASSERT_TRUE(batch.ok());
  const Field fields[] = {{"f", int64_t{1}}};
  // 1.5 s is rounded up to 2 s, not cut to 1 s. The time is still written in nanoseconds, and the
  // second point, which has none, gets none.
  batch->AddPoint(*MakePoint("m", {}, fields, Time(std::chrono::nanoseconds(1'500'000'000))));
  batch->AddPoint(*MakePoint("n", {}, fields));
  auto sink = std::make_unique<FakeSink>();
  FakeSink& fake = *sink;
  UdpClient client(std::move(sink), 0);
  ASSERT_EQ(client.Write(*batch), std::nullopt);
  EXPECT_EQ(fake.Sent(), std::vector<std::string>{"m f=1i 2000000000\nn f=1i\n"});
}

struct FailureCase {
  const char* name;
  std::map<std::string, std::vector<int>> failures;  // by line letter
  std::string sent;                                  // letters of the datagrams that went out
  std::optional<std::string> error;
};

TEST(UdpClientWrite, SendFailures) {
  const std::string refused = "write udp L->R: write: connection refused";
  const std::string too_long = "write udp L->R: write: message too long";
  // Expected when a datagram fails after others of its call went out: the count shows that it
  // failed, but no errno says why.
  const std::string unreported = "write udp L->R: write: " + std::string(kUnreportedErrorText);
  // Four 600-byte lines: four datagrams, handed over in one sendmmsg call; after a failure the
  // next call starts right behind the failed datagram.
  const std::vector<FailureCase> cases = {
      {"all sent", {}, "abcd", std::nullopt},
      {"first fails, the rest still go", {{"m,t=a", {ECONNREFUSED}}}, "bcd", refused},
      {"middle fails without errno", {{"m,t=b", {ENOBUFS}}}, "acd", unreported},
      {"last fails without errno", {{"m,t=d", {ECONNREFUSED}}}, "abc", unreported},
      {"first of a later call fails with errno",
       {{"m,t=b", {ENOBUFS}}, {"m,t=c", {EMSGSIZE}}},
       "ad",
       too_long},
      {"later failure replaces earlier",
       {{"m,t=a", {EMSGSIZE}}, {"m,t=c", {ENOBUFS}}},
       "bd",
       unreported},
      {"every one fails", {{"m,t=", {EMSGSIZE, EMSGSIZE, EMSGSIZE, EMSGSIZE}}}, "", too_long},
  };
  // Tracing "first of a later call": call 1 sends a, stops at b and returns no errno; call 2
  // starts at c and fails at once with EMSGSIZE; call 3 sends d. Write goes on to the end and
  // returns the last failure, so the text is that of c.
  for (const FailureCase& c : cases) {
    PointBatch batch = EmptyBatch();
    for (char letter : std::string("abcd")) batch.AddPoint(LineOfSize(600, letter));
    auto sink = std::make_unique<FakeSink>(c.failures);
    FakeSink& fake = *sink;
    UdpClient client(std::move(sink), 0);
    MaybeError error = client.Write(batch);
    EXPECT_EQ(!error.ok() ? std::optional(error->text) : std::nullopt, c.error) << c.name;
    std::string sent;
    // Index 4 is the first byte after "m,t=", the line's letter.
    for (const std::string& d : fake.Sent()) sent.push_back(d[4]);
    EXPECT_EQ(sent, c.sent) << c.name;
    // Every datagram is tried exactly once, in order: a failed one is never sent again.
    std::string tried;
    for (const FakeSink::Attempt& a : fake.attempts) tried.push_back(a.datagram[4]);
    EXPECT_EQ(tried, "abcd") << c.name;
    // Only what went out counts as sent: 601 bytes a datagram.
    EXPECT_EQ(client.sent().datagrams, c.sent.size()) << c.name;
    EXPECT_EQ(client.sent().bytes, 601 * c.sent.size()) << c.name;
  }
}

TEST(UdpClientWrite, ManyDatagramsAndManyPieces) {
  PointBatch batch = EmptyBatch();
  for (int i = 0; i < 2500; ++i) batch.AddPoint(LineOfSize(600, static_cast<char>('a' + i % 26)));
  // One point of more pieces than a msghdr takes: it is gathered into one buffer.
  std::vector<SharedTagValue> values;
  std::vector<Tag> tags;
  std::vector<std::string> keys;
  // All keys exist before the first tag is made: growing the vector later could move strings that
  // a tag refers to. Starting at 10000 keeps five digits, so byte order and numeric order agree.
  for (int i = 0; i < 1500; ++i) keys.push_back("k" + std::to_string(10000 + i));
  for (int i = 0; i < 1500; ++i) {
    values.emplace_back("v");
    tags.push_back({keys[i], values.back()});
  }
  const Field fields[] = {{"f", int64_t{1}}};
  Point wide = *MakePoint("m", tags, fields);
  // Each shared value is a piece of its own, so 1500 of them pass the limit. If they ever didn't,
  // the test would no longer reach the gathering.
  ASSERT_GT(wide.piece_count(), size_t{IOV_MAX});
  const std::string wide_line = wide.Line() + "\n";
  batch.AddPoint(std::move(wide));

  auto sink = std::make_unique<FakeSink>();
  FakeSink& fake = *sink;
  UdpClient client(std::move(sink), 0);
  ASSERT_EQ(client.Write(batch), std::nullopt);
  std::vector<std::string> sent = fake.Sent();
  ASSERT_EQ(sent.size(), 2501u);
  EXPECT_EQ(sent.back(), wide_line);
  EXPECT_EQ(sent[2499], batch.points()[2499].Line() + "\n");
  // 2501 datagrams at up to 1024 a call: 1024 + 1024 + 453.
  EXPECT_EQ(fake.send_many_calls, 3);
}

TEST(UdpClientCheckFits, LineTooLongForOneDatagram) {
  struct Case {
    size_t line;
    size_t limit;
    std::optional<std::string> error;
  };
  // The newline counts: 65506 + 1 just fits into 65507, the IPv4 limit, and 65507 + 1 doesn't. The
  // limit comes from the sink, which is why FakeSink takes it as an argument.
  const Case cases[] = {
      {65506, kMaxUdpPayloadIpv4, std::nullopt},
      {65507, kMaxUdpPayloadIpv4, "line too long for one datagram: 65508 > 65507"},
      {65526, kMaxUdpPayloadIpv6, std::nullopt},
      {65527, kMaxUdpPayloadIpv6, "line too long for one datagram: 65528 > 65527"},
  };
  for (const Case& c : cases) {
    UdpClient client(std::make_unique<FakeSink>(std::map<std::string, std::vector<int>>{}, c.limit),
                     0);
    MaybeError error = client.CheckFits(LineOfSize(c.line));
    EXPECT_EQ(!error.ok() ? std::optional(error->text) : std::nullopt, c.error) << c.line;
  }
}

// ---- Real sockets -------------------------------------------------------------------------

TEST(UdpClientSocket, WritesToALoopbackListener) {
  testing_support::UdpReceiver receiver;
  Result<UdpClient> client = UdpClient::Dial(Loopback(receiver.port()), receiver.address(), 0);
  ASSERT_TRUE(client.ok()) << client.error().text;
  EXPECT_EQ(client->payload_size(), kDefaultPayloadSize);
  PointBatch batch = EmptyBatch();
  batch.AddPoint(LineOfSize(199, 'a'));
  batch.AddPoint(LineOfSize(299, 'b'));
  // The first two make 200 + 300 = 500 bytes and share a datagram. This one is far over the
  // payload but under the IPv4 limit, so it goes alone.
  batch.AddPoint(LineOfSize(60000, 'c'));
  ASSERT_EQ(client->Write(batch), std::nullopt);
  std::vector<std::string> got = receiver.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], batch.points()[0].Line() + "\n" + batch.points()[1].Line() + "\n");
  EXPECT_EQ(got[1], batch.points()[2].Line() + "\n");
  MaybeError too_long = client->CheckFits(LineOfSize(65507));
  ASSERT_TRUE(!too_long.ok());
  EXPECT_EQ(too_long->text, "line too long for one datagram: 65508 > 65507");
  EXPECT_EQ(client->Close(), std::nullopt);
  // A second Close is an error and not a no-op.
  MaybeError again = client->Close();
  ASSERT_TRUE(!again.ok());
  // The local address went with the socket; the listener's is still named.
  EXPECT_EQ(again->text,
            "close udp ?->" + receiver.address() + ": use of closed network connection");
}

// Batches sent one after another on one thread, each on a socket of its own, as a partition's
// task sends its messages: by a client dialled for each, or by one client whose write buffers
// are kept while it is closed and connected again. Each socket must send exactly its own
// batch, whatever the writes before it left behind.
TEST(UdpClientSocket, BatchesInTurnOnOneThreadSendOnlyTheirOwnLines) {
  enum class Way { kDialEach, kReconnectOne };
  for (Way way : {Way::kDialEach, Way::kReconnectOne}) {
    testing_support::UdpReceiver receiver;
    const base::SocketAddress remote = Loopback(receiver.port());
    // Has no socket yet. Each turn connects it, writes and closes it, and its sent() totals live
    // on in between.
    UdpClient reused = UdpClient::ForSocket(0);
    const std::vector<std::vector<size_t>> batches = {{600, 600, 600}, {100}, {199, 299}, {700}};
    std::vector<std::string> expected;
    uint64_t bytes = 0;
    for (size_t b = 0; b < batches.size(); ++b) {
      std::optional<UdpClient> dialled;
      if (way == Way::kDialEach) {
        Result<UdpClient> made = UdpClient::Dial(Loopback(receiver.port()), receiver.address(), 0);
        ASSERT_TRUE(made.ok()) << made.error().text;
        dialled.emplace(std::move(*made));
      } else {
        ASSERT_EQ(reused.Connect(remote, receiver.address()), std::nullopt);
      }
      UdpClient& client = dialled ? *dialled : reused;
      PointBatch batch = EmptyBatch();
      // A letter per batch, so bytes left over from an earlier write would stand out.
      for (size_t size : batches[b]) batch.AddPoint(LineOfSize(size, static_cast<char>('a' + b)));
      ASSERT_EQ(client.Write(batch), std::nullopt);
      std::string packed;
      for (const Point& point : batch.points()) {
        const std::string line = point.Line() + "\n";
        // The packing rule again, worked out apart from the client: a line that would take the
        // datagram over the payload starts the next one. The empty() test keeps an overlong first
        // line from pushing an empty datagram. {600, 600, 600} gives three datagrams, {199, 299}
        // one of 500 bytes.
        if (!packed.empty() && packed.size() + line.size() > kDefaultPayloadSize) {
          expected.push_back(packed);
          packed.clear();
        }
        packed += line;
      }
      expected.push_back(packed);
      EXPECT_EQ(client.Close(), std::nullopt);
    }
    EXPECT_EQ(receiver.WaitFor(expected.size()), expected);
    if (way == Way::kReconnectOne) {
      for (const std::string& d : expected) bytes += d.size();
      // The totals run on over all four connections: 3 + 1 + 1 + 1 = 6 datagrams and 1803 + 101 +
      // 500 + 701 = 3105 bytes.
      EXPECT_EQ(reused.sent().datagrams, expected.size());
      EXPECT_EQ(reused.sent().bytes, bytes);
    }
  }
}

TEST(UdpClientSocket, Ipv6Literal) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so port 0 asks the kernel for a free port, which getsockname then reads back.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "[::1]:" + std::to_string(ntohs(addr.sin6_port));
  base::SocketAddress remote;
  std::memcpy(&remote.storage, &addr, sizeof addr);
  remote.length = sizeof addr;
  Result<UdpClient> client = UdpClient::Dial(remote, address, 0);
  ASSERT_TRUE(client.ok()) << client.error().text;
  PointBatch batch = EmptyBatch();
  batch.AddPoint(LineOfSize(65526));  // fits IPv6, not IPv4
  ASSERT_EQ(client->CheckFits(batch.points()[0]), std::nullopt);
  ASSERT_EQ(client->Write(batch), std::nullopt);
  std::string buf(70000, '\0');
  // recv would otherwise wait forever if the datagram got lost; after 10 s it returns -1 and the
  // size check fails.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  EXPECT_EQ(n, 65527);
  ::close(fd);
}

// Forwards to a real socket and records what each call sent.
class RecordingSink : public DatagramSink {
 public:
  explicit RecordingSink(std::unique_ptr<DatagramSink> inner) : inner_(std::move(inner)) {}
  SendManyResult SendMany(std::span<mmsghdr> msgs) override {
    SendManyResult r = inner_->SendMany(msgs);
    for (int i = 0; i < std::max(r.sent, 0); ++i) sent.push_back(Gather(msgs[i].msg_hdr));
    // A count below the number of messages means that the one at that index failed; those behind
    // it weren't tried. sent is -1 when the first one fails, so max() makes its index 0. With 10
    // messages and sent 3, messages 0 to 2 went out and 3 failed.
    if (static_cast<size_t>(std::max(r.sent, 0)) < msgs.size()) {
      failed.push_back(Gather(msgs[std::max(r.sent, 0)].msg_hdr));
    }
    return r;
  }
  size_t MaxDatagram() const override { return inner_->MaxDatagram(); }
  std::string Describe() const override { return inner_->Describe(); }
  MaybeError Close() override { return inner_->Close(); }

  std::vector<std::string> sent, failed;

 private:
  std::unique_ptr<DatagramSink> inner_;
};

TEST(UdpClientSocket, RefusalOfAnEarlierDatagramFailsTheNextSend) {
  testing_support::RefusingUdpPort refusing;
  Result<UdpClient> client = UdpClient::Dial(Loopback(refusing.port()), refusing.address(), 0);
  ASSERT_TRUE(client.ok()) << client.error().text;
  PointBatch one = EmptyBatch();
  one.AddPoint(LineOfSize(600));
  ASSERT_EQ(client->Write(one), std::nullopt);  // nothing reported yet
  // The refusal comes back after the first send has returned. The kernel keeps it for the
  // connected socket and reports it on a later call, so this error belongs to the first datagram.
  MaybeError error = client->Write(one);
  ASSERT_TRUE(!error.ok());
  EXPECT_EQ(error->code, ECONNREFUSED);
  // The text before this part holds the local port, which the kernel chose.
  EXPECT_EQ(error->text.substr(error->text.find(": write: ")), ": write: connection refused");
}

TEST(UdpClientSocket, ClosedPortFailsTheWriteAndSendsNothingTwice) {
  testing_support::RefusingUdpPort refusing;
  const int port = refusing.port();
  // Connected here and not with Dial, so that the socket can be wrapped in RecordingSink before
  // the client gets it.
  auto socket = UdpSocketSink::Connect(Loopback(refusing.port()), refusing.address());
  ASSERT_TRUE(socket.ok()) << socket.error().text;
  auto sink = std::make_unique<RecordingSink>(std::move(*socket));
  RecordingSink& recording = *sink;
  UdpClient client(std::move(sink), 0);
  PointBatch batch = EmptyBatch();
  for (int i = 0; i < 10; ++i) batch.AddPoint(LineOfSize(600, static_cast<char>('a' + i)));

  MaybeError error = client.Write(batch);
  ASSERT_TRUE(!error.ok());
  EXPECT_EQ(error->text.rfind("write udp 127.0.0.1:", 0), 0u) << error->text;
  EXPECT_NE(error->text.find("->127.0.0.1:" + std::to_string(port) + ": write: "),
            std::string::npos)
      << error->text;
  // Every datagram was tried exactly once: it either went out or failed, never both, never twice.
  std::multiset<std::string> tried(recording.sent.begin(), recording.sent.end());
  // A multiset keeps repeats, so a datagram sent twice, or both failed and sent, gives a count of
  // 2 below.
  tried.insert(recording.failed.begin(), recording.failed.end());
  for (const Point& point : batch.points()) {
    EXPECT_EQ(tried.count(point.Line() + "\n"), 1u) << point.Line().substr(0, 8);
  }
  // Together with the counts of 1 above, this shows that no other datagram was tried.
  EXPECT_EQ(tried.size(), batch.points().size());
  // A closed port refuses: some datagrams failed.
  EXPECT_FALSE(recording.failed.empty());
}

}  // namespace
}  // namespace platform::lineproto
