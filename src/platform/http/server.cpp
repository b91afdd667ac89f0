#include <netdb.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/errno_text.hpp"
#include "platform/base/fd_limit.hpp"
#include "platform/base/host_port.hpp"
#include "platform/fault/fault.hpp"
#include "platform/http/http.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/log/log.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr char kClosedText[] = "http: Server closed";
// Bytes read per wake-up; while a body streams in, this is all a connection holds.
constexpr size_t kReadChunk = 16 * 1024;
// After an error answer the connection reads and drops what the client still sends (so the
// client sees the answer, not a reset) up to this much, then closes.
constexpr uint64_t kLingerBytes = 1 << 20;
// A budget smaller than this leaves too little to serve with; a limit that low is a mistake of
// the deployment, and the reserve then takes the difference.
constexpr size_t kMinBudget = 16;
constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

// Error texts in the lower-case form of Go's (e.g. "address already in use").
std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
  return ec.message();
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return base::JoinHostPort(address.to_string(), std::to_string(endpoint.port()));
}

struct ListenAddress {
  std::string host;  // empty: every local interface
  int port = 0;
};

// Resolves the port of `address` like Go's net.Listen: decimal, a service name, or empty (any).
base::Result<ListenAddress> ParseAddress(std::string_view address) {
  base::Result<base::HostPort> split = base::SplitHostPort(address);
  if (!split) return base::Error{"listen tcp: " + split.error().text};
  ListenAddress parsed{.host = split->host, .port = 0};
  const std::string& port_text = split->port;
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
      return base::Error{"listen tcp: address " + port_text + ": invalid port"};
    }
    parsed.port = static_cast<int>(value);
    return parsed;
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(port_text.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return base::Error{"listen tcp: lookup tcp/" + port_text + ": unknown port"};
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

}  // namespace

class Connection;

// Shared by the server, its event loop and the request tasks, which may outlive Serve. Members
// below `loop-only` are touched on the event-loop thread alone.
struct Server::State : std::enable_shared_from_this<Server::State> {
  State(Routes r, ServerOptions o)
      : routes(std::move(r)), options(o), acceptor(io), accept_retry(io) {}

  void Accept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  // Closes the connections idle longest until `more` descriptors fit in the budget; false when
  // they still do not (every connection left has a request in progress).
  bool MakeRoom(size_t more);
  size_t Used() const { return open.size() + running * kDescriptorsPerRequest; }
  // Starts waiting requests and resumes accepting as far as the budget allows. Posted after a
  // connection closes or a request ends.
  void OnRoomFreed();
  void PostRoomFreed();
  void ShutDown();

  const Routes routes;
  const ServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  int port = 0;

  std::mutex mu;
  std::condition_variable changed;
  bool closed = false;
  bool serving = false;
  size_t tasks = 0;  // request tasks alive

  // loop-only
  size_t budget = 0;
  bool accept_paused = false;
  bool room_freed_posted = false;
  bool shutting_down = false;
  std::chrono::milliseconds backoff{0};
  std::string failure;
  // Keeps io.run() going while accepting is paused and every connection waits for its task.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::unordered_set<std::shared_ptr<Connection>> open;
  std::list<Connection*> idle;                      // no request in progress; longest idle first
  std::deque<std::shared_ptr<Connection>> waiting;  // complete requests waiting for room
  size_t running = 0;  // requests handed to a task and not yet answered
};

// One client connection, driven by the event loop. Between reading a complete request and
// writing its answer the request task owns `parser_`; the loop does not read meanwhile.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::State& state, tcp::socket socket, std::string remote)
      : state_(state), socket_(std::move(socket)), remote_(std::move(remote)) {}

  void Start() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    parser_.emplace();
    Touch();
    WaitRead();
  }

  // Closes the socket now, giving its descriptor back at once.
  void Close() {
    if (closed_) return;
    closed_ = true;
    std::shared_ptr<Connection> self = shared_from_this();
    boost::system::error_code ec;
    socket_.close(ec);
    LeaveIdle();
    if (answering_) {
      answering_ = false;
      --state_.running;
    }
    std::erase(state_.waiting, self);
    state_.open.erase(self);
    state_.PostRoomFreed();
  }

  // Hands the complete request to a task of its own. Called for waiting requests too.
  void RunRequest() {
    answering_ = true;
    ++state_.running;
    std::shared_ptr<Server::State> state = state_.shared_from_this();
    {
      std::lock_guard lock(state->mu);
      ++state->tasks;
    }
    auto task = [self = shared_from_this(), state] {
      std::optional<Answer> answer;
      std::optional<std::string> fault =
          fault::TrapFault([&] { answer = Respond(state->routes, *self->parser_, self->remote_); });
      if (fault) log::Std(FaultLine(self->remote_, *fault));
      asio::post(state->io, [self, answer = std::move(answer)]() mutable {
        self->OnAnswered(std::move(answer));
      });
      std::lock_guard lock(state->mu);
      --state->tasks;
      state->changed.notify_all();
    };
    try {
      fault::StartTask("http request", std::move(task));
    } catch (const fault::ThreadStartError& error) {
      {
        std::lock_guard lock(state->mu);
        --state->tasks;
      }
      log::Std(FaultLine(remote_, error.what()));
      Close();
    }
  }

 private:
  friend struct Server::State;

  void Touch() {
    LeaveIdle();
    state_.idle.push_back(this);
    idle_at_ = std::prev(state_.idle.end());
  }
  void LeaveIdle() {
    if (!idle_at_) return;
    state_.idle.erase(*idle_at_);
    idle_at_.reset();
  }

  void WaitRead() {
    if (buffer_.size() == 0 && buffer_.capacity() > 0 && parser_ && !parser_->got_some()) {
      buffer_.shrink_to_fit();  // an idle connection holds no buffer
    }
    socket_.async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
  }

  void OnReadable(const boost::system::error_code& wait_error) {
    if (closed_) return;
    if (wait_error) return Close();
    boost::system::error_code ec;
    size_t n = socket_.read_some(buffer_.prepare(kReadChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitRead();
    if (ec) return Close();  // the client went away, between requests or inside one
    buffer_.commit(n);
    Touch();
    if (lingering_) {
      buffer_.consume(buffer_.size());
      lingered_ += n;
      return lingered_ > kLingerBytes ? Close() : WaitRead();
    }
    Parse();
  }

  void Parse() {
    beast::error_code ec;
    ParseStep step = Feed(*parser_, buffer_, ec);
    if (step == ParseStep::kFailed) {
      if (std::optional<std::string> answer = AnswerToParseError(ec)) {
        return WriteAndLinger(std::move(*answer));
      }
      return Close();
    }
    if (!header_checked_ && parser_->is_header_done()) {
      header_checked_ = true;
      if (std::optional<std::string> refusal = CheckHeader(*parser_)) {
        return WriteAndLinger(std::move(*refusal));
      }
      if (WantsContinue(*parser_)) {
        return WriteThen(std::string(kContinueAnswer), [](Connection& c) { c.Parse(); });
      }
    }
    if (step == ParseStep::kDone) return Dispatch();
    if (buffer_.size() > kMaxHeaderBytes + kReadChunk) return Close();  // a runaway chunk line
    WaitRead();
  }

  void Dispatch() {
    LeaveIdle();
    if (state_.waiting.empty() && state_.MakeRoom(kDescriptorsPerRequest)) return RunRequest();
    state_.waiting.push_back(shared_from_this());
  }

  void OnAnswered(std::optional<Answer> answer) {
    if (closed_) return;
    if (!answer) return Close();  // the handler faulted: no answer at all
    const Persist persist = answer->persist;
    WriteThen(std::move(answer->bytes), [persist](Connection& c) { c.OnWritten(persist); });
  }

  void OnWritten(Persist persist) {
    answering_ = false;
    --state_.running;
    state_.PostRoomFreed();
    Touch();
    if (persist == Persist::kClose) return Linger();
    parser_.emplace();
    header_checked_ = false;
    Parse();  // the next request may already be buffered (pipelining)
  }

  void WriteAndLinger(std::string answer) {
    WriteThen(std::move(answer), [](Connection& c) { c.Linger(); });
  }

  // Writes `bytes`, then goes on with `next` unless the connection closed or the write failed
  // (which closes it).
  template <typename Next>
  void WriteThen(std::string bytes, Next next) {
    out_ = std::move(bytes);
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this(), next](const boost::system::error_code& ec, size_t) {
          if (self->closed_) return;
          self->out_ = {};
          if (ec) return self->Close();
          next(*self);
        });
  }

  // Ends the sending direction and drops what still arrives, so that the client reads the
  // answer before it sees the connection end.
  void Linger() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    lingering_ = true;
    parser_.reset();
    buffer_.consume(buffer_.size());
    WaitRead();
  }

  Server::State& state_;
  tcp::socket socket_;
  const std::string remote_;
  beast::flat_buffer buffer_;  // outlives each request: it may hold the start of the next one
  std::optional<RequestParser> parser_;
  std::string out_;
  std::optional<std::list<Connection*>::iterator> idle_at_;
  bool header_checked_ = false;
  bool answering_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  uint64_t lingered_ = 0;
};

void Server::State::Accept() {
  if (shutting_down) return;
  if (Used() >= budget && idle.empty()) {
    accept_paused = true;  // clients wait in the listen queue until a request ends
    return;
  }
  accept_paused = false;
  acceptor.async_accept(
      [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
        self->OnAccept(ec, std::move(socket));
      });
}

void Server::State::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (shutting_down) return;
  if (ec) {
    if (IsRetryAcceptError(ec)) return Accept();
    if (!IsTemporaryAcceptError(ec)) {
      boost::system::error_code ignored;
      failure =
          "accept tcp " + EndpointText(acceptor.local_endpoint(ignored)) + ": " + ErrorText(ec);
      return ShutDown();
    }
    // Out of descriptors or memory despite the budget: wait for some to be given back.
    backoff =
        std::min(backoff == backoff.zero() ? kFirstAcceptBackoff : backoff * 2, kMaxAcceptBackoff);
    log::Std("http: Accept error: " + ErrorText(ec) + "; retrying in " +
             std::to_string(backoff.count()) + "ms");
    accept_retry.expires_after(backoff);
    accept_retry.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->Accept();
    });
    return;
  }
  backoff = backoff.zero();
  boost::system::error_code remote_error;
  tcp::endpoint remote = socket.remote_endpoint(remote_error);
  auto connection = std::make_shared<Connection>(
      *this, std::move(socket), remote_error ? std::string("unknown") : EndpointText(remote));
  open.insert(connection);
  connection->Start();  // now the newest idle one
  // Room for it comes from older idle ones. When there are none (the accept was under way as
  // the last room went to a request), it is kept all the same, one over the budget, and
  // accepting pauses.
  while (Used() > budget && idle.size() > 1) idle.front()->Close();
  Accept();
}

bool Server::State::MakeRoom(size_t more) {
  while (Used() + more > budget && !idle.empty()) {
    idle.front()->Close();
  }
  return Used() + more <= budget;
}

void Server::State::PostRoomFreed() {
  if (room_freed_posted || shutting_down) return;
  room_freed_posted = true;
  asio::post(io, [self = shared_from_this()] { self->OnRoomFreed(); });
}

void Server::State::OnRoomFreed() {
  room_freed_posted = false;
  if (shutting_down) return;
  while (!waiting.empty() && MakeRoom(kDescriptorsPerRequest)) {
    std::shared_ptr<Connection> next = std::move(waiting.front());
    waiting.pop_front();
    next->RunRequest();
  }
  if (accept_paused) Accept();
}

void Server::State::ShutDown() {
  if (shutting_down) return;
  shutting_down = true;
  boost::system::error_code ec;
  acceptor.close(ec);
  accept_retry.cancel();
  waiting.clear();
  std::vector<std::shared_ptr<Connection>> all(open.begin(), open.end());
  for (const auto& connection : all) connection->Close();
  // Every operation now completes as aborted, and io.run() returns once they have.
  keep_running.reset();
}

Server::Server(Routes routes, ServerOptions options)
    : state_(std::make_shared<State>(std::move(routes), options)) {}

Server::~Server() { Close(); }

std::optional<std::string> Server::Listen(std::string_view address) {
  base::Result<ListenAddress> parsed = ParseAddress(address);
  if (!parsed) return parsed.error().text;
  const ListenAddress& where = *parsed;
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
  if (state->options.descriptor_budget > 0) {
    state->budget = state->options.descriptor_budget;
  } else {
    const uint64_t limit = base::DescriptorLimit();
    state->budget = limit > kReservedDescriptors + kMinBudget
                        ? static_cast<size_t>(limit - kReservedDescriptors)
                        : kMinBudget;
  }
  state->keep_running.emplace(state->io.get_executor());
  state->Accept();
  state->io.run();
  std::lock_guard lock(state->mu);
  state->serving = false;
  state->changed.notify_all();
  return state->closed ? kClosedText : state->failure;
}

void Server::Close() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  if (state_->serving) {
    asio::post(state_->io, [state = state_] { state->ShutDown(); });
  } else {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
  }
  state_->changed.wait(lock, [&] { return !state_->serving && state_->tasks == 0; });
}

std::string ListenAndServe(std::string_view address, Routes routes) {
  auto server = std::make_unique<Server>(std::move(routes));
  if (std::optional<std::string> error = server->Listen(address)) return *error;
  std::string error = server->Serve();
  // The listener failed while requests may still be running. The caller is about to end the
  // process; closing would wait for them, so the server is left to the process's end.
  server.release();
  return error;
}

}  // namespace platform::http
