#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "platform/http/connection.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Error texts in the lower-case form of Go's (e.g. "address already in use").
std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.category() == boost::system::system_category()
                         ? std::string(std::strerror(ec.value()))
                         : ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

struct ParsedAddress {
  std::string host;  // empty: every local interface
  int port = 0;
};

// Splits "host:port" like Go's net.SplitHostPort and resolves the port like net.Listen does.
std::variant<ParsedAddress, std::string> ParseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return "listen tcp: address " + std::string(address) + ": missing port in address";
  }
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return "listen tcp: address " + std::string(address) + ": too many colons in address";
  }
  ParsedAddress parsed{.host = host, .port = 0};
  if (port_text.empty()) return parsed;
  std::string_view digits = port_text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty();
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    value = std::min<long long>(value * 10 + (c - '0'), 1LL << 32);
  }
  if (numeric) {
    if (negative || value > 65535) {
      return "listen tcp: address " + port_text + ": invalid port";
    }
    parsed.port = static_cast<int>(value);
    return parsed;
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(port_text.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return "listen tcp: lookup tcp/" + port_text + ": unknown port";
  }
  parsed.port = ntohs(static_cast<uint16_t>(found->s_port));
  return parsed;
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool IsRetryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec.value() == EINTR || ec.value() == EPROTO ||
         ec.value() == ECONNRESET;
}

class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(tcp::socket& socket) : socket_(socket) {}
  std::ptrdiff_t ReadSome(char* data, size_t size) override {
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(data, size), ec);
    if (ec == asio::error::eof) return 0;
    if (ec) return -1;
    return static_cast<std::ptrdiff_t>(n);
  }
  std::ptrdiff_t WriteSome(const char* data, size_t size) override {
    boost::system::error_code ec;
    size_t n = socket_.write_some(asio::buffer(data, size), ec);  // MSG_NOSIGNAL: no SIGPIPE
    if (ec || n == 0) return -1;
    return static_cast<std::ptrdiff_t>(n);
  }
  void CloseWrite() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }

 private:
  tcp::socket& socket_;
};

constexpr char kClosedText[] = "http: Server closed";

}  // namespace

// Shared by the server and its detached connection threads, which may outlive Serve.
struct Server::State {
  explicit State(Routes r) : routes(std::move(r)), acceptor(io) {}

  const Routes routes;
  asio::io_context io;
  tcp::acceptor acceptor;
  int port = 0;

  std::mutex mu;
  std::condition_variable changed;
  bool closed = false;
  bool serving = false;
  size_t active = 0;             // connection threads alive
  std::set<int> connection_fds;  // open connections, for Close to shut down
};

Server::Server(Routes routes) : state_(std::make_shared<State>(std::move(routes))) {}

Server::~Server() { Close(); }

std::optional<std::string> Server::Listen(std::string_view address) {
  auto parsed = ParseAddress(address);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  const ParsedAddress& where = std::get<ParsedAddress>(parsed);
  const std::string shown = "listen tcp " + std::string(address) + ": ";

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (where.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(where.port));
  } else {
    tcp::resolver resolver(state_->io);
    auto results = resolver.resolve(where.host, std::to_string(where.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return "listen tcp: lookup " + where.host + ": " + (ec ? ErrorText(ec) : "no such host");
    }
    endpoint = results.begin()->endpoint();
  }

  tcp::acceptor& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && where.host.empty()) {
    // No IPv6 on this machine: every IPv4 interface then.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(where.port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return shown + "socket: " + ErrorText(ec);
  if (endpoint.protocol() == tcp::v6() && where.host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);  // dual stack; best effort
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return shown + "bind: " + ErrorText(ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return shown + "listen: " + ErrorText(ec);
  }
  state_->port = acceptor.local_endpoint(ec).port();
  return std::nullopt;
}

int Server::port() const { return state_->port; }

std::string Server::Serve() {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->closed) return kClosedText;
    state->serving = true;
  }
  auto done = [&](std::string error) {
    std::lock_guard lock(state->mu);
    state->serving = false;
    state->changed.notify_all();
    return error;
  };
  std::chrono::milliseconds backoff{0};
  for (;;) {
    bool closed = false;
    {
      std::unique_lock lock(state->mu);
      state->changed.wait(lock, [&] { return state->closed || state->active < kMaxConnections; });
      closed = state->closed;
    }
    if (closed) return done(kClosedText);
    auto socket = std::make_unique<tcp::socket>(state->io);
    boost::system::error_code ec;
    state->acceptor.accept(*socket, ec);
    if (ec) {
      {
        std::lock_guard lock(state->mu);
        closed = state->closed;
      }
      if (closed) return done(kClosedText);
      if (IsRetryAcceptError(ec)) continue;
      if (!IsTemporaryAcceptError(ec)) {
        boost::system::error_code ignored;
        const std::string local = EndpointText(state->acceptor.local_endpoint(ignored));
        return done("accept tcp " + local + ": " + ErrorText(ec));
      }
      // Out of descriptors or memory: wait for connections to end, as Go's server does.
      backoff = std::min(backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
                         std::chrono::milliseconds(1000));
      log::Std("http: Accept error: " + ErrorText(ec) + "; retrying in " +
               std::to_string(backoff.count()) + "ms");
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = backoff.zero();
    socket->set_option(tcp::no_delay(true), ec);
    socket->set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = socket->native_handle();
    {
      std::lock_guard lock(state->mu);
      ++state->active;
      state->connection_fds.insert(fd);
    }
    try {
      std::thread([state, socket = std::move(socket), fd]() mutable {
        boost::system::error_code ec;
        tcp::endpoint remote = socket->remote_endpoint(ec);
        SocketStream stream(*socket);
        ServeConnection(stream, state->routes, ec ? std::string("unknown") : EndpointText(remote));
        {
          std::lock_guard lock(state->mu);
          state->connection_fds.erase(fd);
          socket.reset();  // closes while Close cannot be shutting `fd` down
          --state->active;
        }
        state->changed.notify_all();
      }).detach();
    } catch (const std::system_error& error) {
      // No thread to serve it: drop this one connection and keep accepting.
      std::lock_guard lock(state->mu);
      state->connection_fds.erase(fd);
      --state->active;
      log::Std(std::string("http: Accept error: ") + error.what() + "; connection dropped");
    }
  }
}

void Server::Close() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  if (state_->acceptor.is_open()) {
    // shutdown(2) wakes a blocked accept(2); the descriptor stays valid until Serve is gone.
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  }
  for (int fd : state_->connection_fds) ::shutdown(fd, SHUT_RDWR);
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return !state_->serving && state_->active == 0; });
}

std::string ListenAndServe(std::string_view address, Routes routes) {
  auto server = std::make_unique<Server>(std::move(routes));
  if (std::optional<std::string> error = server->Listen(address)) return *error;
  std::string error = server->Serve();
  // The listener failed while connections may still be busy. The caller is about to end the
  // process; closing would wait for them, so the server is left to the process's end.
  server.release();
  return error;
}

}  // namespace platform::http
