// The server over real loopback sockets: listening, threads per connection, faults, limits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/fault/fault.hpp"
#include "platform/http/http.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/work/work_queue.hpp"
#include "support.hpp"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the HTTP server through real loopback connections and checks the bytes that come back,
// its counters and what it writes to standard error. In the fixture tests a route table goes to
// `Start`, the server runs on a second thread, blocking `Client` objects talk to it, and
// `TearDown` closes it and checks how `Serve` ended. `Gate` holds handlers inside a call, so a
// test can arrange which requests run, wait or sit idle before it takes the next step. Steps are
// ordered by answers, closed connections, gate counts and polled statistics instead of by delays.
// The tests outside the fixture build their own servers, or none when just the metrics text is
// checked.
constexpr int kWaitMs = 20000;  // upper bound for any single wait; tests never sleep

// A blocking client that owns one TCP connection. Bytes that arrive beyond one response stay in
// `buffer_` for the next call, which is what makes pipelined requests readable one by one. One
// thread may send while another reads, because `Send` touches `fd_` alone and the buffer belongs
// to the reading side.
class Client {
 public:
  // A failed connect is not an error here; it shows in `connected()`. Success means that the
  // kernel has finished the handshake, which it does for a listening socket before the server
  // accepts, so a connected client may still be sitting in the listen queue.
  explicit Client(int port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (family == AF_INET6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    connected_ = rc == 0;
  }
  // Closing is also how a test makes a client leave: several tests put the client in a block of
  // its own and rely on the end of that block.
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      // `send` may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the server has closed into an error instead of a SIGPIPE that would kill the
      // test process. The error just ends the sending, as the answer is what tests look at.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One whole response (header and Content-Length body); empty when the server closes first.
  std::string ReadResponse() {
    // `end` is where the blank line starts, so the header takes `end + 4` bytes. For "HTTP/1.1 200
    // OK\r\nContent-Length: 4\r\n\r\nfast", `end` is 34, `at` is 17, the digits start at 33, and
    // the whole response is 34 + 4 + 4 = 42 bytes.
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    size_t length = 0;
    size_t at = buffer_.find("Content-Length: ");
    // A match past `end` would belong to the body or to the next pipelined response, so it is
    // ignored and the length stays 0. `stoul` stops at the carriage return after the digits.
    if (at != std::string::npos && at < end) length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < end + 4 + length) {
      if (!Fill()) return "";
    }
    std::string response = buffer_.substr(0, end + 4 + length);
    // What is left is the start of the next response and must stay for the next call.
    buffer_.erase(0, response.size());
    return response;
  }

  // Whether the server has closed the connection (the next read sees its end).
  bool ClosedByServer() {
    // Waits until there is something to read, then peeks, so a waiting byte stays in the socket
    // for a later read. An end or a reset counts as closed; unread data counts as open. On a
    // connection that is open and quiet this takes the full kWaitMs before it returns false. Bytes
    // already in `buffer_` play no part.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
  }

  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    // `Fill` also fails after kWaitMs of silence, so an empty result means that nothing was sent,
    // and a test that must know about the close itself uses `ClosedByServer`.
    while (Fill()) {
    }
    return std::exchange(buffer_, {});
  }

 private:
  // Appends whatever one read delivers. False covers an end, an error and a silence of kWaitMs
  // alike, and callers treat them the same way.
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received and not yet handed out by a read method.
  std::string buffer_;
};

// `extra` must consist of whole header lines, each with its own "\r\n", because the final "\r\n"
// added here is the blank line that ends the header.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// This process's resident set size (VmRSS), in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // `stol` skips the blanks before the number and stops at the unit behind it.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Kept out of line so that it has a stack frame of its own: the fault test looks for this
// function's name in the logged trace.
[[gnu::noinline]] void ThrowingHandler() { throw std::runtime_error("handler boom"); }

// A handler that counts its calls as they enter and return, and returns only when released.
class Gate {
 public:
  // The handler keeps a pointer to the gate, so the gate must outlive each call still inside it.
  // All calls wait for the same release; one that enters after `Release` passes straight through.
  Handler handler() {
    return [this](const Request&, Response&) {
      Count(entered_);
      released_.wait();
      Count(returned_);
    };
  }
  // Waits until `n` calls have entered (or returned); false after kWaitMs.
  bool WaitEntered(int n = 1) { return WaitFor(entered_, n); }
  bool WaitReturned(int n = 1) { return WaitFor(returned_, n); }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // Once per gate: a second `set_value` on the same promise throws.
  void Release() { release_.set_value(); }

 private:
  // `counter` is one of the two members guarded by `mu_`. All waiters are woken, since they may be
  // waiting for different counters or different values.
  void Count(int& counter) {
    std::lock_guard lock(mu_);
    ++counter;
    changed_.notify_all();
  }
  bool WaitFor(int& counter, int n) {
    std::unique_lock lock(mu_);
    // The condition is "at least n", so a count reached or passed before the wait began returns at
    // once.
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return counter >= n; });
  }

  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  int returned_ = 0;
  // Declared before `released_`, whose initialiser takes its future from this promise; members are
  // initialised in the order of their declaration.
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// A server on a free loopback port, serving on a thread of its own until the test ends.
class ServerTest : public ::testing::Test {
 protected:
  // `Listen` runs on the test's thread before `Serve` gets its own, so `port()` is known when this
  // returns and clients can connect even if the serving thread has not got going yet.
  void Start(Routes routes, std::string address = "127.0.0.1:0", ServerOptions options = {}) {
    server_.emplace(std::move(routes), options);
    ASSERT_EQ(server_->Listen(address), base::kOk);
    serve_result_ = std::async(std::launch::async, [this] { return server_->Serve().text; });
  }
  // Closing makes `Serve` return, and its text tells an ordered end from a failure. The future
  // gives its value once, so a test that reads `serve_result_` itself must reset `server_`
  // afterwards, which makes this step skip.
  void TearDown() override {
    if (server_) {
      server_->Close();
      EXPECT_EQ(serve_result_.get(), "http: Server closed");
    }
  }
  int port() const { return server_->port(); }

  // A server whose one worker runs a request held by `gate`, while a second request, received,
  // waits in the work queue. Returns their clients.
  std::pair<std::unique_ptr<Client>, std::unique_ptr<Client>> RunningAndQueued(Gate& gate) {
    Routes routes;
    routes.Handle("/slow", gate.handler());
    Start(std::move(routes), "127.0.0.1:0", {.work_queue = &Queue(1)});
    auto running = std::make_unique<Client>(port());
    running->Send(Get("/slow"));
    // The first request must be inside its handler before the second is sent; otherwise the one
    // worker might take the second first and the roles of the returned clients would be swapped.
    EXPECT_TRUE(gate.WaitEntered());
    auto queued = std::make_unique<Client>(port());
    queued->Send(Get("/slow"));
    // A queue length of 1 shows that the server has read the second request and passed it on, not
    // merely that the client has sent it.
    EXPECT_TRUE(testing_support::Eventually([&] { return queue_->Stats().queued == 1; }));
    return {std::move(running), std::move(queued)};
  }

  // A work queue for the server's handlers; declared first, so that it outlives the server.
  work::WorkQueue& Queue(size_t workers) {
    // Replaces and destroys an earlier queue, so no server may still be using that one.
    queue_.emplace(work::WorkQueueOptions{.name = "http test", .workers = workers});
    return *queue_;
  }

  std::optional<work::WorkQueue> queue_;
  std::optional<Server> server_;
  // Comes from `std::async`, so its destructor waits for the serving thread; the server has to be
  // closed before this goes away.
  std::future<std::string> serve_result_;
};

// The query is not part of the match, and the method is not looked at, not even the made-up "FOO".
// Seven methods reach the handler and four near-miss paths do not, all on one connection, so the
// count must end at 7.
TEST_F(ServerTest, RoutesExactPathsForAnyMethod) {
  std::atomic<int> calls{0};
  Routes routes;
  routes.Handle("/duration", [&](const Request& request, Response& response) {
    ++calls;
    response.body = request.method;
  });
  Start(std::move(routes));
  Client client(port());
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "FOO"}) {
    client.Send(method + " /duration?day=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    std::string response = client.ReadResponse();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 200 OK\r\n")) << method;
    // Including the blank line in the match shows that the body is the method and nothing more.
    EXPECT_THAT(response, ::testing::EndsWith("\r\n\r\n" + method));
  }
  for (std::string path : {"/", "/duration/", "/counter", "/duration/x"}) {
    client.Send(Get(path));
    EXPECT_THAT(client.ReadResponse(), StartsWith("HTTP/1.1 404 Not Found\r\n")) << path;
  }
  EXPECT_EQ(calls, 7);
}

TEST_F(ServerTest, ListensOnIpv4AndIpv6Loopback) {
  // An address without a host listens on both families, so the same port must answer an IPv4 and
  // an IPv6 client.
  Start(Routes(), ":0");
  for (int family : {AF_INET, AF_INET6}) {
    Client client(port(), family);
    ASSERT_TRUE(client.connected()) << family;
    client.Send(Get("/"));
    EXPECT_THAT(client.ReadResponse(), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  }
}

TEST_F(ServerTest, HandlerSeesClientAddressAndHeaders) {
  std::promise<std::pair<std::string, std::string>> seen;
  Routes routes;
  // Two fields differ from each other, and from the name asked for, in case alone: the lookup
  // ignores case and gives the first value. Both strings are copied into the promise because the
  // test reads them after the handler has returned. A promise takes one value, so this route may
  // be requested once.
  routes.Handle("/h", [&](const Request& request, Response&) {
    seen.set_value({request.remote_address, std::string(request.Header("DAY"))});
  });
  Start(std::move(routes));
  Client client(port());
  client.Send(Get("/h", "Day: 20190102\r\nday: 2\r\n"));
  EXPECT_THAT(client.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  auto [address, day] = seen.get_future().get();
  EXPECT_THAT(address, ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(day, "20190102");
}

TEST_F(ServerTest, HandlerFaultClosesTheConnectionWithoutAnswerAndIsLogged) {
  Routes routes;
  routes.Handle("/fault", [](const Request&, Response&) { ThrowingHandler(); });
  routes.Handle("/ok", [](const Request&, Response&) {});
  Start(std::move(routes));
  ::testing::internal::CaptureStderr();
  {
    Client client(port());
    client.Send(Get("/fault"));
    // Reading to the end comes before the captured text is collected, so the test depends on the
    // log line being written before the connection closes.
    EXPECT_EQ(client.ReadToEnd(), "");
  }
  std::string logged = ::testing::internal::GetCapturedStderr();
  // The expected entry is a date, a time, the client's address and the exception's message,
  // followed by a stack trace whose frames count from 0.
  EXPECT_THAT(logged, ::testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} "
                                               "http: panic serving 127\\.0\\.0\\.1:[0-9]+: "
                                               "handler boom\n 0# "));
  EXPECT_THAT(logged, HasSubstr("ThrowingHandler"));
  Client next(port());
  next.Send(Get("/ok"));
  EXPECT_THAT(next.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, KeepsTheConnectionForTheNextRequest) {
  std::atomic<int> calls{0};
  Routes routes;
  routes.Handle("/a", [&](const Request&, Response&) { ++calls; });
  Start(std::move(routes));
  Client client(port());
  client.Send(Get("/a"));
  EXPECT_THAT(client.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  client.Send(Get("/a") + Get("/a"));  // pipelined
  EXPECT_THAT(client.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(client.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // Asking for the close lets `ReadToEnd` finish with the answer instead of waiting out its limit
  // on a kept connection.
  client.Send(Get("/a", "Connection: close\r\n"));
  EXPECT_THAT(client.ReadToEnd(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // One request, two pipelined ones and the closing one: 1 + 2 + 1.
  EXPECT_EQ(calls, 4);
}

TEST_F(ServerTest, OversizedHeadersGet431AndNothingIsLogged) {
  Start(Routes());
  struct Case {
    std::string name;
    std::string extra_headers;
  };
  // The shortest case still makes a line of 7 + 65534 + 2 = 65543 bytes, counting the field name
  // and the line end.
  const std::vector<Case> cases = {
      {"2 MiB of fields", "X-Big: " + std::string(2 << 20, 'b') + "\r\n"},
      {"one 65534-byte field", "X-Big: " + std::string(65534, 'b') + "\r\n"},
      {"one 1 MiB field", "X-Big: " + std::string(1 << 20, 'b') + "\r\n"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    Client client(port());
    // The server may answer and close before it has read everything, so sending and reading must
    // overlap. A client that first sent it all could block in `send` or lose the answer.
    std::thread sender([&] { client.Send(Get("/", c.extra_headers)); });
    EXPECT_THAT(client.ReadToEnd(), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << c.name;
    // The thread uses `client` by reference, so it must end before the client does.
    sender.join();
  }
  Client marker(port());  // the server has finished with every case once this is answered
  marker.Send(Get("/"));
  EXPECT_THAT(marker.ReadResponse(), StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ServerTest, BodiesAreDroppedAsTheyArriveNotBuffered) {
  constexpr int kClients = 50;
  // Each of the 50 clients sends 14 MiB less 1 KiB, about 700 MiB together, while memory may grow
  // by 8 MiB. Keeping even a single body would break the limit.
  constexpr size_t kBodyBytes = 14 << 20;
  constexpr size_t kSentBytes = kBodyBytes - 1024;  // every body stays unfinished
  constexpr long kAllowedGrowthKiB = 8 << 10;
  std::atomic<int> calls{0};
  Routes routes;
  routes.Handle("/duration", [&](const Request&, Response&) { ++calls; });
  Start(std::move(routes));
  // Allocated before the idle size is taken, as are the clients, so that neither counts as growth.
  const std::string chunk(1 << 20, 'b');
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port()));
  // A full round trip on a new connection, used as a sign that the server has worked through what
  // came before it.
  auto answered = [&] {
    Client marker(port());
    marker.Send(Get("/"));
    return marker.ReadResponse().starts_with("HTTP/1.1 404");
  };
  // Run before the first measurement too, so that memory the server needs for its first answer is
  // already part of `idle_kib`.
  ASSERT_TRUE(answered());
  const long idle_kib = ResidentKiB();

  for (auto& client : clients) {
    client->Send("POST /duration HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                 std::to_string(kBodyBytes) + "\r\n\r\n");
    // Thirteen full chunks and a last one of 1,047,552 bytes, which leaves the body 1024 bytes
    // short.
    for (size_t sent = 0; sent < kSentBytes; sent += chunk.size()) {
      client->Send(std::string_view(chunk).substr(0, std::min(chunk.size(), kSentBytes - sent)));
    }
  }
  ASSERT_TRUE(answered());
  EXPECT_LT(ResidentKiB() - idle_kib, kAllowedGrowthKiB);
  // Dropping all clients in mid-body must not leave memory behind either.
  clients.clear();
  ASSERT_TRUE(answered());
  EXPECT_LT(ResidentKiB() - idle_kib, kAllowedGrowthKiB);
  // No body was ever complete, so the handler must not have run.
  EXPECT_EQ(calls, 0);
}

TEST_F(ServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  constexpr size_t kMaxConnections = 5;
  Gate gate;
  Routes routes;
  routes.Handle("/slow", gate.handler());
  Start(std::move(routes), "127.0.0.1:0", {.max_connections = kMaxConnections});

  // A request in progress is never closed to make room.
  Client slow(port());
  slow.Send(Get("/slow"));
  gate.WaitEntered();

  // Idle clients, each answered once, so the server knows them oldest first.
  std::vector<std::unique_ptr<Client>> idle;
  // With a cap of 5 the held request takes one place and four idle clients take the rest, so the
  // fifth idle client pushes out `idle[0]`.
  for (size_t i = 0; i < kMaxConnections; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    idle.back()->Send(Get("/"));
    ASSERT_THAT(idle.back()->ReadResponse(), StartsWith("HTTP/1.1 404")) << i;
  }
  // So far every fresh client pushed out the oldest; the newest ones are still open.
  EXPECT_TRUE(idle.front()->ClosedByServer());
  // A second answer on the same connection shows that the newest client was kept.
  idle.back()->Send(Get("/"));
  EXPECT_THAT(idle.back()->ReadResponse(), StartsWith("HTTP/1.1 404"));

  // A client that stopped inside its header is owed an answer: the answered ones make room
  // around it, and it is served once its header is complete.
  Client stalled(port());
  stalled.Send("GET / HTTP/1.1\r\nHo");
  std::vector<std::unique_ptr<Client>> fresh;  // kept open: they fill the cap
  // The stalled client took the place of `idle[1]`. These five then push out `idle[2]`, `idle[3]`,
  // `idle[4]`, `fresh[0]` and `fresh[1]` in turn, while the held request and the stalled client
  // keep their places.
  for (size_t i = 0; i < kMaxConnections; ++i) {
    fresh.push_back(std::make_unique<Client>(port()));
    fresh.back()->Send(Get("/"));
    ASSERT_THAT(fresh.back()->ReadResponse(), StartsWith("HTTP/1.1 404")) << i;
  }
  // Joins the "Ho" sent earlier into "Host: t" and ends the header.
  stalled.Send("st: t\r\n\r\n");
  EXPECT_THAT(stalled.ReadResponse(), StartsWith("HTTP/1.1 404"));

  gate.Release();
  EXPECT_THAT(slow.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Clients that connect at once and then send their requests: at the cap the later ones wait in
// the listen queue rather than push out the earlier ones, whose requests may still sit unread.
TEST_F(ServerTest, AtTheCapNewClientsWaitAndNoClientWithARequestIsClosed) {
  constexpr size_t kMaxConnections = 2;
  constexpr size_t kClients = 6;
  Gate gate;
  Routes routes;
  routes.Handle("/slow", gate.handler());
  Start(std::move(routes), "127.0.0.1:0", {.max_connections = kMaxConnections});
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port()));
  // "Connection: close" frees a place after each answer, so the waiting clients can be accepted in
  // turn.
  for (auto& client : clients) client->Send(Get("/slow", "Connection: close\r\n"));
  // Two handlers are now held and the cap is reached, with four clients still waiting. One release
  // is enough for all six, since later calls no longer wait at the gate.
  ASSERT_TRUE(gate.WaitEntered(kMaxConnections));
  gate.Release();
  for (size_t i = 0; i < kClients; ++i) {
    EXPECT_THAT(clients[i]->ReadToEnd(), StartsWith("HTTP/1.1 200 OK\r\n")) << i;
  }
}

// A client that connects and says nothing keeps its place at the cap only for a while.
TEST_F(ServerTest, AtTheCapASilentConnectionMakesRoomAfterItsLimit) {
  Start(Routes(), "127.0.0.1:0",
        {.max_connections = 1, .silent_limit = std::chrono::milliseconds(50)});
  // Connects first so that it holds the single place when the next client arrives.
  Client silent(port());
  Client next(port());  // waits in the listen queue until the silent one may go
  next.Send(Get("/"));
  EXPECT_THAT(next.ReadResponse(), StartsWith("HTTP/1.1 404"));
  EXPECT_TRUE(silent.ClosedByServer());
  // One eviction: the silent client. The client that was served is not counted.
  EXPECT_EQ(server_->Stats().connections_evicted, 1u);
}

TEST_F(ServerTest, WhenEveryConnectionIsBusyNewClientsWaitUntilARequestEnds) {
  Gate gate;
  Routes routes;
  routes.Handle("/slow", gate.handler());
  Start(std::move(routes), "127.0.0.1:0", {.max_connections = 1});

  Client slow(port());
  slow.Send(Get("/slow", "Connection: close\r\n"));
  gate.WaitEntered();
  Client waiting(port());  // nothing may be closed for it: it waits for the request to end
  waiting.Send(Get("/"));
  // Released after the second client has sent its request, so that both want the single place at
  // the same time.
  gate.Release();
  EXPECT_THAT(slow.ReadToEnd(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(waiting.ReadResponse(), StartsWith("HTTP/1.1 404"));
}

TEST_F(ServerTest, GarbageGetsAnAnswerOr400AndTheServerGoesOn) {
  Start(Routes());
  // The lengths are given because the data contains zero bytes: without one, the first string
  // would end before its first byte.
  for (std::string garbage :
       {std::string("\x00\x01\x02\xff\r\n\r\n", 8), std::string("\x16\x03\x01\x00\xa5\x01", 6),
        std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n")}) {
    Client client(port());
    client.Send(garbage);
    std::string answer = client.ReadToEnd();
    // Either a plain close or a 400 is accepted; what matters is that the new client below is
    // still served.
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400 Bad Request")) << answer;
  }
  Client client(port());
  client.Send(Get("/"));
  EXPECT_THAT(client.ReadResponse(), StartsWith("HTTP/1.1 404"));
}

TEST_F(ServerTest, IdleClientsAndBlockedHandlersDoNotHoldOthersUp) {
  Gate gate;
  Routes routes;
  routes.Handle("/slow", gate.handler());
  routes.Handle("/fast", [](const Request&, Response& response) { response.body = "fast"; });
  // No work queue is given, so a held handler blocks a thread of its own and not a shared worker.
  Start(std::move(routes));
  Client idle(port());  // connects and says nothing
  Client slow(port());
  slow.Send(Get("/slow"));
  gate.WaitEntered();
  Client fast(port());
  fast.Send(Get("/fast"));
  EXPECT_THAT(fast.ReadResponse(), ::testing::EndsWith("fast"));
  gate.Release();
  EXPECT_THAT(slow.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Standard error into a pipe while the object lives, so that a test can wait for a line as it
// is written.
class StderrPipe {
 public:
  StderrPipe() {
    // Standard error is saved before it is replaced, and the pipe's extra write end is closed,
    // which leaves descriptor 2 as the one writer here. If `pipe2` fails, both members stay -1 and
    // `poll` ignores the negative descriptor, so `WaitFor` times out with false. Nothing but
    // `WaitFor` empties the pipe, so a test must not let much output pile up.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(read_end_);
  }
  // Reads until `text` has been written; false when nothing more comes within kWaitMs.
  bool WaitFor(std::string_view text) {
    // Everything read so far is searched again each time, so text that was split between two
    // reads, or that came with an earlier one, is still found.
    while (seen_.find(text) == std::string::npos) {
      pollfd p{read_end_, POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::read(read_end_, chunk, sizeof chunk);
      if (n <= 0) return false;
      seen_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
  std::string seen_;
};

TEST_F(ServerTest, OutOfDescriptorsTheErrorsSaySoAndTheServerRecovers) {
#if defined(MIRABELT_UBSAN)
  // UBSan checks a virtual call by opening a pipe the first time it meets a type, and without
  // descriptors takes every such call (Boost's throw, the logger's clock) for undefined behaviour.
  GTEST_SKIP() << "UBSan needs descriptors of its own";
#endif
  Start(Routes(), "127.0.0.1:0", {.max_connections = 64});
  StderrPipe stderr_pipe;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // while there are some
  ASSERT_GE(client, 0);

  // Every descriptor slot under a lowered limit taken.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = old;
  // The limit is one above the highest number allowed: if the highest in use is 20, it becomes 28
  // and numbers up to 27 can be opened. The small margin keeps the filling below short.
  low.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // `dup` takes the lowest free number, so the loop fills the gaps as well as the margin before it
  // fails with EMFILE.
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  Server another{Routes()};
  // Creating the socket is the step that fails, so the message names `socket` and the code is the
  // errno value.
  base::MaybeError listen_error = another.Listen("127.0.0.1:0");
  ASSERT_FALSE(listen_error.ok());
  EXPECT_EQ(listen_error->text, "listen tcp 127.0.0.1:0: socket: too many open files");
  EXPECT_EQ(listen_error->code, EMFILE);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port()));
  // Uses the socket opened earlier, so the client needs no new descriptor. The kernel completes
  // the connection in the listen queue even though the server cannot accept it.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(stderr_pipe.WaitFor("http: Accept error: too many open files; retrying in "));

  // The fillers are duplicates of `client`; closing them frees their slots but leaves the
  // connection open, because `client` still refers to it. The server's next attempt to accept can
  // then succeed.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  const std::string request = Get("/");
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
  char answer[64] = {};
  // One byte less than the array, so that the zero at the end remains and the text can be read as
  // a C string.
  ASSERT_GT(::recv(client, answer, sizeof answer - 1, 0), 0);
  EXPECT_THAT(std::string(answer), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  ::close(client);
}

TEST_F(ServerTest, HandlersRunOnTheWorkQueueAndUnroutedRequestsAreAnsweredAtOnce) {
  Gate gate;
  Routes routes;
  routes.Handle("/slow", gate.handler());
  routes.Handle("/fast", [](const Request&, Response& response) { response.body = "fast"; });
  work::WorkQueue& queue = Queue(1);
  Start(std::move(routes), "127.0.0.1:0", {.work_queue = &queue});

  Client slow(port());
  slow.Send(Get("/slow"));
  ASSERT_TRUE(gate.WaitEntered());
  Client waiting(port());  // the one worker is busy: this request waits its turn
  waiting.Send(Get("/fast"));
  ASSERT_TRUE(testing_support::Eventually([&] { return queue.Stats().queued == 1; }));
  for (int i = 0; i < 2; ++i) {  // whatever the handlers are doing, these need none
    Client other(port());
    other.Send(Get("/x"));
    EXPECT_THAT(other.ReadResponse(), StartsWith("HTTP/1.1 404 Not Found\r\n")) << i;
    // HTTP/1.1 requires a Host field, so this is refused with 400, on the same connection and
    // again without a worker.
    other.Send("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_THAT(other.ReadResponse(), StartsWith("HTTP/1.1 400 Bad Request")) << i;
  }
  gate.Release();
  EXPECT_THAT(slow.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // Comes after the release, because the one worker must leave the slow handler before it can run
  // this one.
  EXPECT_THAT(waiting.ReadResponse(), ::testing::EndsWith("\r\n\r\nfast"));
}

TEST_F(ServerTest, ARequestThatFindsNoWayToItsHandlerIsClosedWithoutAnswer) {
  struct Case {
    std::string name;
    bool stopped_queue;  // else: no queue, and no thread to be had
    std::string logged;
  };
  for (const Case& c : {
           Case{"stopped queue", true, ": work queue http test: stopped\n"},
           Case{"no thread", false,
                ": start thread http request: resource temporarily unavailable\n"},
       }) {
    Routes routes;
    routes.Handle("/h", [](const Request&, Response&) {});
    ServerOptions options;
    if (c.stopped_queue) {
      options.work_queue = &Queue(1);
      // The queue has no tasks, so it stops successfully even with a deadline of now. The server
      // is then started with a queue that takes no more work.
      ASSERT_EQ(queue_->Stop(std::chrono::steady_clock::now()), base::kOk);
    }
    Start(std::move(routes), "127.0.0.1:0", options);
    if (!c.stopped_queue) {
      // The hook returns an errno value to make a thread start fail and 0 to let it go ahead, so
      // threads with other names are untouched.
      fault::SetThreadStartHookForTesting(
          [](std::string_view name) { return name == "http request" ? EAGAIN : 0; });
    }
    ::testing::internal::CaptureStderr();
    Client client(port());
    client.Send(Get("/h"));
    EXPECT_EQ(client.ReadToEnd(), "") << c.name;
    std::string logged = ::testing::internal::GetCapturedStderr();
    // Cleared before the end of the round, as it would otherwise go on refusing threads in later
    // tests.
    fault::SetThreadStartHookForTesting({});
    EXPECT_THAT(logged,
                ::testing::ContainsRegex("http: panic serving 127\\.0\\.0\\.1:[0-9]+" + c.logged))
        << c.name;
    Client next(port());  // the server goes on
    next.Send(Get("/x"));
    EXPECT_THAT(next.ReadResponse(), StartsWith("HTTP/1.1 404")) << c.name;
    // Ends this round's server by hand, so that the next round can start another. After the reset
    // the fixture's own `TearDown` finds no server and does not ask for the result again.
    TearDown();
    server_.reset();
  }
}

// A client that leaves while its request waits for a worker: the request leaves the queue, is
// told to `abandoned`, and its handler never runs; the server goes on.
TEST_F(ServerTest, ARequestWhoseClientLeavesWhileItWaitsIsDroppedUnrun) {
  Gate gate;
  std::mutex mu;
  std::vector<std::string> abandoned;
  Routes routes;
  routes.Handle("/slow", gate.handler());
  Start(std::move(routes), "127.0.0.1:0",
        {.work_queue = &Queue(1), .abandoned = [&](const Request& request) {
           // Called from the server's side while the test thread reads the list, hence the lock.
           // The request's text is copied; the path comes without its query, so "/slow?x=1" is
           // recorded as "GET /slow".
           std::lock_guard lock(mu);
           abandoned.push_back(request.method + " " + request.path);
         }});
  Client running(port());
  running.Send(Get("/slow"));
  ASSERT_TRUE(gate.WaitEntered());
  {
    Client leaving(port());
    leaving.Send(Get("/slow?x=1"));
    ASSERT_TRUE(testing_support::Eventually([&] { return queue_->Stats().queued == 1; }));
  }
  EXPECT_TRUE(testing_support::Eventually([&] { return queue_->Stats().queued == 0; }));
  // One open connection, the running one, means that the server has finished with the client that
  // left; the list is read after that.
  EXPECT_TRUE(testing_support::Eventually([&] { return server_->Stats().connections_open == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(abandoned, std::vector<std::string>{"GET /slow"});
  }
  gate.Release();
  EXPECT_THAT(running.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // Checked after the release, when the worker was free to take another task: the dropped request
  // never entered the handler.
  EXPECT_EQ(gate.entered(), 1);
}

TEST_F(ServerTest, ShutdownLetsReceivedRequestsFinishAndClosesTheRest) {
  Gate gate;
  auto [running, queued] = RunningAndQueued(gate);
  Client idle(port());
  idle.Send(Get("/x"));
  ASSERT_THAT(idle.ReadResponse(), StartsWith("HTTP/1.1 404"));
  // Half a header is not a received request. At the connection cap such a client is kept, but a
  // shutdown closes it.
  Client half(port());
  half.Send("GET /slow HTTP/1.1\r\nHo");

  // `Shutdown` waits for the two held requests, so it needs its own thread while this one looks at
  // the clients and then opens the gate.
  std::future<base::MaybeError> shutdown = std::async(std::launch::async, [&] {
    return server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs));
  });
  // No request in progress: closed at once. The listener is closed too.
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(half.ClosedByServer());
  EXPECT_FALSE(Client(port()).connected());

  gate.Release();
  for (Client* client : {running.get(), queued.get()}) {
    const std::string answer = client->ReadToEnd();  // the answer, then the connection's end
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    // The clients did not ask for this: the server itself announces that the connection ends with
    // this answer.
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  }
  EXPECT_EQ(shutdown.get(), base::kOk);
  EXPECT_EQ(serve_result_.get(), "http: Server closed");
  // The result has been read above, so the server is removed to keep `TearDown` from reading it
  // again.
  server_.reset();
}

TEST_F(ServerTest, AtTheShutdownDeadlineEverythingClosesAndLateHandlersLeaveNothingBehind) {
  Gate gate;
  auto [running, queued] = RunningAndQueued(gate);

  // The deadline is already reached, so the call gives up at once and counts the running and the
  // queued request as the 2 unfinished ones.
  base::MaybeError late = server_->Shutdown(std::chrono::steady_clock::now());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late->text, "http: shutdown deadline passed with 2 requests unfinished");
  EXPECT_EQ(running->ReadToEnd(), "");
  EXPECT_EQ(queued->ReadToEnd(), "");
  EXPECT_EQ(serve_result_.get(), "http: Server closed");
  server_.reset();  // the loop and the server are gone while a handler still runs

  gate.Release();
  // Also keeps the gate alive until the late handler is past its wait.
  ASSERT_TRUE(gate.WaitReturned());
  // The queued request's task runs now, and finds it has nothing left to do.
  EXPECT_EQ(queue_->Stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs)),
            base::kOk);
  // Just the running request ever entered; the queued one was passed over.
  EXPECT_EQ(gate.entered(), 1);
}

TEST_F(ServerTest, CountsConnectionsEvictionsAndRequestsForMetrics) {
  Routes routes;
  routes.Handle("/ok", [](const Request&, Response&) {});
  routes.Handle("/fault", [](const Request&, Response&) { ThrowingHandler(); });
  Start(std::move(routes), "127.0.0.1:0", {.max_connections = 2});
  ::testing::internal::CaptureStderr();
  {
    Client client(port());
    client.Send(Get("/ok") + Get("/missing"));
    EXPECT_THAT(client.ReadResponse(), StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(client.ReadResponse(), StartsWith("HTTP/1.1 404"));
    client.Send(Get("/fault"));
    // The connection ends without an answer, which is why this request is counted under code 0
    // below.
    EXPECT_EQ(client.ReadToEnd(), "");
  }
  ::testing::internal::GetCapturedStderr();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {  // the third pushes the first out
    clients.push_back(std::make_unique<Client>(port()));
    clients.back()->Send(Get("/ok"));
    ASSERT_THAT(clients.back()->ReadResponse(), StartsWith("HTTP/1.1 200")) << i;
  }
  EXPECT_TRUE(clients.front()->ClosedByServer());
  // Polled, because the client can see its connection end before the server's count has changed.
  ASSERT_TRUE(testing_support::Eventually([&] { return server_->Stats().connections_open == 2; }));
  const ServerStats stats = server_->Stats();
  // The connection closed by the fault is not an eviction; the one pushed out at the cap is.
  EXPECT_EQ(stats.connections_evicted, 1u);
  using R = ServerStats::Requests;
  const auto fields = [](const R& r) { return std::make_tuple(r.path, r.code, r.count); };
  std::vector<std::tuple<std::string, int, uint64_t>> requests;
  for (const R& r : stats.requests) requests.push_back(fields(r));
  // "/ok" was asked for once by the first client and once by each of the three later ones, so 1 +
  // 3 = 4. The path without a route is counted as "other", so clients cannot add labels by
  // inventing paths.
  EXPECT_THAT(requests, ::testing::ElementsAre(std::make_tuple("/fault", 0, 1u),
                                               std::make_tuple("/ok", 200, 4u),
                                               std::make_tuple("other", 404, 1u)));
}

TEST(WriteStatsTest, LabelsEachListenersFamilies) {
  const ServerStats reports{.listener = "reports",
                            .connections_open = 3,
                            .connections_evicted = 1,
                            .requests = {{"/duration", 200, 5}, {"other", 404, 2}}};
  const ServerStats admin{.listener = "admin",
                          .connections_open = 1,
                          .connections_evicted = 0,
                          .requests = {{"/metrics", 200, 7}, {"other", 404, 1}}};
  // Passed with "reports" first while the expected text has "admin" first: the output is ordered
  // by listener. Both listeners share one TYPE line for each metric.
  const ServerStats both[] = {reports, admin};
  metrics::Exposition out;
  WriteStats(both, out);
  EXPECT_THAT(out.text(), HasSubstr("# TYPE mirabelt_http_connections_open gauge\n"
                                    "mirabelt_http_connections_open{listener=\"admin\"} 1\n"
                                    "mirabelt_http_connections_open{listener=\"reports\"} 3\n"));
  EXPECT_THAT(out.text(),
              HasSubstr("# TYPE mirabelt_http_connections_evicted_total counter\n"
                        "mirabelt_http_connections_evicted_total{listener=\"admin\"} 0\n"
                        "mirabelt_http_connections_evicted_total{listener=\"reports\"} 1\n"));
  EXPECT_THAT(
      out.text(),
      HasSubstr(
          "# TYPE mirabelt_http_requests_total counter\n"
          "mirabelt_http_requests_total{listener=\"admin\",path=\"/metrics\",code=\"200\"} 7\n"
          "mirabelt_http_requests_total{listener=\"admin\",path=\"other\",code=\"404\"} 1\n"
          "mirabelt_http_requests_total{listener=\"reports\",path=\"/duration\",code=\"200\"} "
          "5\n"
          "mirabelt_http_requests_total{listener=\"reports\",path=\"other\",code=\"404\"} "
          "2\n"));
}

// Stopping a server while request tasks end, again and again: each task lets go of what it
// holds after the server and its loop are gone, and must hold nothing of them.
TEST(StopTest, ClosingWhileRequestsRunLeavesTheTasksNothingOfTheLoop) {
  constexpr int kRounds = 10;
  constexpr int kRequests = 4;
  for (int round = 0; round < kRounds; ++round) {
    // A new gate for each round, since a gate can be released once.
    Gate gate;
    Routes routes;
    routes.Handle("/slow", gate.handler());
    auto server = std::make_unique<Server>(std::move(routes));
    ASSERT_EQ(server->Listen("127.0.0.1:0"), base::kOk);
    std::future<base::Error> serving =
        std::async(std::launch::async, [&] { return server->Serve(); });
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.push_back(std::make_unique<Client>(server->port()));
      clients.back()->Send(Get("/slow"));
    }
    ASSERT_TRUE(gate.WaitEntered(kRequests));
    // `Close` waits for the handlers and the handlers wait for the gate, so the release has to
    // come from another thread. Seeing each connection closed first ensures that `Close` is under
    // way while all four requests are still held.
    std::thread releaser([&] {
      for (auto& client : clients) EXPECT_TRUE(client->ClosedByServer());  // Close has begun
      gate.Release();
    });
    server->Close();  // returns once the handlers have returned
    server.reset();
    // Joined before the round ends, because the thread uses `clients` and `gate` by reference.
    releaser.join();
    const platform::base::Error closed = serving.get();
    EXPECT_EQ(closed.text, "http: Server closed");
    EXPECT_EQ(closed.kind, platform::base::ErrorKind::kClosed);
  }
}

TEST(ListenTest, ReportsWhyItCannotListen) {
  // Keeps its port for the whole test, which makes the "address already in use" cases certain.
  Server holder{Routes()};
  ASSERT_EQ(holder.Listen("127.0.0.1:0"), base::kOk);
  const std::string taken = std::to_string(holder.port());
  struct Case {
    std::string address, error;
    int code = 0;
  };
  // The first case gets as far as `bind` and carries an errno value. The others fail while the
  // address is being read, so their code stays 0 and their text begins "listen tcp: address". A
  // sign before the port is refused even where the number itself would fit, as in ":+80".
  for (const Case& c : {
           Case{"127.0.0.1:" + taken,
                "listen tcp 127.0.0.1:" + taken + ": bind: address already in use", EADDRINUSE},
           Case{":abc", "listen tcp: address :abc: unknown service name \"abc\""},
           Case{":99999", "listen tcp: address :99999: port \"99999\" out of range 0 to 65535"},
           Case{":-1", "listen tcp: address :-1: invalid port \"-1\""},
           Case{":+80", "listen tcp: address :+80: invalid port \"+80\""},
           Case{"9091", "listen tcp: address 9091: missing port in address"},
       }) {
    Server server{Routes()};
    base::MaybeError error = server.Listen(c.address);
    ASSERT_FALSE(error.ok()) << c.address;
    EXPECT_EQ(error->text, c.error);
    EXPECT_EQ(error->code, c.code) << c.address;
  }
  // Returns the error instead of blocking, because listening fails before any serving starts.
  EXPECT_EQ(ListenAndServe("127.0.0.1:" + taken, Routes()).text,
            "listen tcp 127.0.0.1:" + taken + ": bind: address already in use");
}

TEST(ListenTest, AnEmptyPortOrZeroMeansAnyFreePort) {
  for (std::string address : {"127.0.0.1:", "127.0.0.1:0", ":0"}) {
    Server any{Routes()};
    ASSERT_EQ(any.Listen(address), base::kOk) << address;
    // `port()` gives the number the system picked, not the 0 or the blank that was asked for.
    EXPECT_GT(any.port(), 0) << address;
  }
}

}  // namespace
}  // namespace platform::http
