// The server over real loopback sockets: listening, threads per connection, faults, limits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.hpp"
#include "support.hpp"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kWaitMs = 20000;  // upper bound for any single wait; tests never sleep

class Client {
 public:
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
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One whole response (header and Content-Length body); empty when the server closes first.
  std::string ReadResponse() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    size_t length = 0;
    size_t at = buffer_.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < end + 4 + length) {
      if (!Fill()) return "";
    }
    std::string response = buffer_.substr(0, end + 4 + length);
    buffer_.erase(0, response.size());
    return response;
  }

  // Whether the server has closed the connection (the next read sees its end).
  bool ClosedByServer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
  }

  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    return std::exchange(buffer_, {});
  }

 private:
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
  std::string buffer_;
};

std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// This process's resident set size (VmRSS), in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

[[gnu::noinline]] void ThrowingHandler() { throw std::runtime_error("handler boom"); }

// A handler that signals when it has been entered and returns only when released.
class Gate {
 public:
  Handler handler() {
    return [this](const Request&, Response&) {
      entered_.set_value();
      released_.wait();
    };
  }
  void WaitEntered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::promise<void> entered_;
};

// A server on a free loopback port, serving on a thread of its own until the test ends.
class ServerTest : public ::testing::Test {
 protected:
  void Start(Routes routes, std::string address = "127.0.0.1:0", ServerOptions options = {}) {
    server_.emplace(std::move(routes), options);
    ASSERT_EQ(server_->Listen(address), base::kOk);
    serve_result_ = std::async(std::launch::async, [this] { return server_->Serve().text; });
  }
  void TearDown() override {
    if (server_) {
      server_->Close();
      EXPECT_EQ(serve_result_.get(), "http: Server closed");
    }
  }
  int port() const { return server_->port(); }

  std::optional<Server> server_;
  std::future<std::string> serve_result_;
};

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
    EXPECT_THAT(response, ::testing::EndsWith("\r\n\r\n" + method));
  }
  for (std::string path : {"/", "/duration/", "/counter", "/duration/x"}) {
    client.Send(Get(path));
    EXPECT_THAT(client.ReadResponse(), StartsWith("HTTP/1.1 404 Not Found\r\n")) << path;
  }
  EXPECT_EQ(calls, 7);
}

TEST_F(ServerTest, ListensOnIpv4AndIpv6Loopback) {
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
    EXPECT_EQ(client.ReadToEnd(), "");
  }
  std::string logged = ::testing::internal::GetCapturedStderr();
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
  client.Send(Get("/a", "Connection: close\r\n"));
  EXPECT_THAT(client.ReadToEnd(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(calls, 4);
}

TEST_F(ServerTest, OversizedHeadersGet431AndNothingIsLogged) {
  Start(Routes());
  struct Case {
    std::string name;
    std::string extra_headers;
  };
  const std::vector<Case> cases = {
      {"2 MiB of fields", "X-Big: " + std::string(2 << 20, 'b') + "\r\n"},
      {"one 65534-byte field", "X-Big: " + std::string(65534, 'b') + "\r\n"},
      {"one 1 MiB field", "X-Big: " + std::string(1 << 20, 'b') + "\r\n"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    Client client(port());
    std::thread sender([&] { client.Send(Get("/", c.extra_headers)); });
    EXPECT_THAT(client.ReadToEnd(), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << c.name;
    sender.join();
  }
  Client marker(port());  // the server has finished with every case once this is answered
  marker.Send(Get("/"));
  EXPECT_THAT(marker.ReadResponse(), StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ServerTest, BodiesAreDroppedAsTheyArriveNotBuffered) {
  constexpr int kClients = 50;
  constexpr size_t kBodyBytes = 14 << 20;
  constexpr size_t kSentBytes = kBodyBytes - 1024;  // every body stays unfinished
  constexpr long kAllowedGrowthKiB = 8 << 10;
  std::atomic<int> calls{0};
  Routes routes;
  routes.Handle("/duration", [&](const Request&, Response&) { ++calls; });
  Start(std::move(routes));
  const std::string chunk(1 << 20, 'b');
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port()));
  auto answered = [&] {
    Client marker(port());
    marker.Send(Get("/"));
    return marker.ReadResponse().starts_with("HTTP/1.1 404");
  };
  ASSERT_TRUE(answered());
  const long idle_kib = ResidentKiB();

  for (auto& client : clients) {
    client->Send("POST /duration HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                 std::to_string(kBodyBytes) + "\r\n\r\n");
    for (size_t sent = 0; sent < kSentBytes; sent += chunk.size()) {
      client->Send(std::string_view(chunk).substr(0, std::min(chunk.size(), kSentBytes - sent)));
    }
  }
  ASSERT_TRUE(answered());
  EXPECT_LT(ResidentKiB() - idle_kib, kAllowedGrowthKiB);
  clients.clear();
  ASSERT_TRUE(answered());
  EXPECT_LT(ResidentKiB() - idle_kib, kAllowedGrowthKiB);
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
  for (size_t i = 0; i < kMaxConnections; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    idle.back()->Send(Get("/"));
    ASSERT_THAT(idle.back()->ReadResponse(), StartsWith("HTTP/1.1 404")) << i;
  }
  // So far every fresh client pushed out the oldest; the newest ones are still open.
  EXPECT_TRUE(idle.front()->ClosedByServer());
  idle.back()->Send(Get("/"));
  EXPECT_THAT(idle.back()->ReadResponse(), StartsWith("HTTP/1.1 404"));

  // Half-sent requests are idle too: a client that stopped inside its header makes room.
  Client stalled(port());
  stalled.Send("GET / HTTP/1.1\r\nHo");
  std::vector<std::unique_ptr<Client>> fresh;  // kept open: they fill the cap
  for (size_t i = 0; i < kMaxConnections; ++i) {
    fresh.push_back(std::make_unique<Client>(port()));
    fresh.back()->Send(Get("/"));
    ASSERT_THAT(fresh.back()->ReadResponse(), StartsWith("HTTP/1.1 404")) << i;
  }
  EXPECT_TRUE(stalled.ClosedByServer());

  gate.Release();
  EXPECT_THAT(slow.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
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
  gate.Release();
  EXPECT_THAT(slow.ReadToEnd(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(waiting.ReadResponse(), StartsWith("HTTP/1.1 404"));
}

TEST_F(ServerTest, GarbageGetsAnAnswerOr400AndTheServerGoesOn) {
  Start(Routes());
  for (std::string garbage :
       {std::string("\x00\x01\x02\xff\r\n\r\n", 8), std::string("\x16\x03\x01\x00\xa5\x01", 6),
        std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n")}) {
    Client client(port());
    client.Send(garbage);
    std::string answer = client.ReadToEnd();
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

TEST(ListenTest, ReportsWhyItCannotListen) {
  Server holder{Routes()};
  ASSERT_EQ(holder.Listen("127.0.0.1:0"), base::kOk);
  const std::string taken = std::to_string(holder.port());
  struct Case {
    std::string address, error;
    int code = 0;
  };
  for (const Case& c : {
           Case{"127.0.0.1:" + taken,
                "listen tcp 127.0.0.1:" + taken + ": bind: address already in use", EADDRINUSE},
           Case{":abc", "listen tcp: address :abc: unknown port \"abc\""},
           Case{":99999", "listen tcp: address :99999: invalid port \"99999\""},
           Case{":-1", "listen tcp: address :-1: invalid port \"-1\""},
           Case{":+80", "listen tcp: address :+80: invalid port \"+80\""},
           Case{"9091", "listen tcp: address 9091: missing port in address"},
       }) {
    Server server{Routes()};
    base::MaybeError error = server.Listen(c.address);
    ASSERT_TRUE(error) << c.address;
    EXPECT_EQ(error->text, c.error);
    EXPECT_EQ(error->code, c.code) << c.address;
  }
  EXPECT_EQ(ListenAndServe("127.0.0.1:" + taken, Routes()).text,
            "listen tcp 127.0.0.1:" + taken + ": bind: address already in use");
}

TEST(ListenTest, AnEmptyPortOrZeroMeansAnyFreePort) {
  for (std::string address : {"127.0.0.1:", "127.0.0.1:0", ":0"}) {
    Server any{Routes()};
    ASSERT_EQ(any.Listen(address), base::kOk) << address;
    EXPECT_GT(any.port(), 0) << address;
  }
}

}  // namespace
}  // namespace platform::http
