#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/errno_text.hpp"
#include "platform/base/fd_limit.hpp"
#include "platform/base/host_port.hpp"
#include "platform/base/mutex.hpp"
#include "platform/fault/fault.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/work/work_queue.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kClosedText[] = "http: Server closed";
// Fewer connections than this leave too little to serve with; a descriptor limit that low is a
// mistake of the deployment, and the reserve then takes the difference.
constexpr size_t kMinConnections = 16;
constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

// Error texts in the lower-case form of Go's (e.g. "address already in use").
std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
  return ec.message();
}

base::Error SystemError(std::string text, const boost::system::error_code& ec) {
  const bool from_errno = ec.category() == boost::system::system_category();
  return base::Error{std::move(text) + ErrorText(ec), from_errno ? ec.value() : 0};
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return base::JoinHostPort(address.to_string(), std::to_string(endpoint.port()));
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

size_t DeriveMaxConnections(const ServerOptions& options) {
  if (options.max_connections > 0) return options.max_connections;
  const uint64_t limit = base::DescriptorLimit();
  const uint64_t reserved = kReservedDescriptors + uint64_t{options.reserved_descriptors};
  uint64_t left = limit > reserved ? limit - reserved : 0;
  if (options.work_queue != nullptr) {
    const uint64_t held = uint64_t{options.work_queue->workers()} * kDescriptorsPerRequest;
    left = left > held ? left - held : 0;
  } else {
    left /= 1 + kDescriptorsPerRequest;  // every connection may run a handler
  }
  return static_cast<size_t>(std::max<uint64_t>(left, kMinConnections));
}

}  // namespace

// What request tasks share with the server: the way back to its event loop while the loop runs,
// and the count of handlers that have begun. A task holds this, the routes and its request, and
// nothing else of the server, so that it may outlive the loop and the server itself.
//
// Thread safety: any thread.
class RequestTasks {
 public:
  // Hands a task's outcome to the loop; called with the lock held, so it never runs after
  // CloseLoop has returned.
  using Deliver = std::function<void(uint64_t connection, std::optional<Response> response)>;

  void OpenLoop(Deliver deliver) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    deliver_ = std::move(deliver);
  }
  // From now on outcomes are dropped.
  void CloseLoop() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    deliver_ = nullptr;
  }
  // Tasks that have not begun yet skip their handler.
  void Cancel() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    cancelled_ = true;
  }
  // Whether the task is to run its handler; then End must follow.
  bool Begin() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (cancelled_) return false;
    ++running_;
    return true;
  }
  void End(uint64_t connection, std::optional<Response> response) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    --running_;
    if (deliver_) deliver_(connection, std::move(response));
    changed_.SignalAll();
  }
  void WaitNoneRunning() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    while (running_ > 0) changed_.Wait(mu_);
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  Deliver deliver_ GUARDED_BY(mu_);
  bool cancelled_ GUARDED_BY(mu_) = false;
  size_t running_ GUARDED_BY(mu_) = 0;
};

class Connection;

// The server's state. Members below "loop only" are touched on the event-loop thread alone,
// while Serve runs; handlers on the loop refer to the State by plain pointer, since Serve holds
// it for as long as the loop runs.
struct Server::State {
  State(Routes r, ServerOptions o)
      : routes(std::make_shared<const Routes>(std::move(r))), options(o) {}

  void Accept();
  void AcceptNext();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  // At the cap: closes the connection idle longest that may be closed, if any.
  bool MakeRoom();
  // While accepting is paused: wakes up when the first silent connection may be closed.
  void WatchSilent();
  void Evict(Connection& connection);
  void OnClosed(uint64_t id);
  void PostRoomFreed();
  void OnRoomFreed();
  void OnAnswered(uint64_t id, std::optional<Response> response);
  // Graceful stop: no more accepting, idle connections closed, busy ones finish.
  void BeginDrain();
  void CheckDrained();
  // Closes everything now.
  void HardClose();
  void StopLoop();

  const std::shared_ptr<const Routes> routes;
  const ServerOptions options;
  const std::shared_ptr<RequestTasks> tasks = std::make_shared<RequestTasks>();
  // Shared with the tasks, which may outlive the server.
  const std::shared_ptr<const std::function<void(const Request&)>> abandoned =
      std::make_shared<const std::function<void(const Request&)>>(options.abandoned);
  RequestCounts counts;
  metrics::Gauge connections_open;
  metrics::Counter connections_evicted;  // written by the loop alone
  asio::io_context io;
  // Made by Listen: making them takes descriptors (the loop's epoll set, eventfd and timerfd),
  // which may be lacking.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::optional<asio::steady_timer> silent_check;
  int port = 0;  // written by Listen, before Serve

  base::Mutex mu;
  base::CondVar changed;
  bool closed GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = false;
  bool shutdown_called GUARDED_BY(mu) = false;
  size_t unfinished GUARDED_BY(mu) = 0;  // requests left at the shutdown deadline

  // loop only
  size_t max_connections = 0;
  bool accept_paused = false;    // a client waits, and no connection may make room for it
  bool awaiting_client = false;  // at the cap, waiting for a client in the listen queue
  bool room_freed_posted = false;
  bool draining = false;
  bool stopped = false;
  std::chrono::milliseconds backoff{0};
  std::optional<base::Error> failure;
  // Keeps io.run() going while accepting is paused and every connection waits for a handler.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  // Owns every connection: they are made, closed and destroyed on the loop alone.
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> open;
  std::list<Connection*> idle;  // no complete request in progress; longest idle first
  uint64_t next_id = 1;
  size_t busy = 0;  // connections with a request received and not yet answered in full
};

// One client connection: its socket, driven by the event loop through the protocol core. A
// request's handler runs on a task that holds only the request, the routes and the RequestTasks;
// its outcome comes back by connection id, and a connection closed meanwhile drops it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Action = ConnectionCore::Action;

  Connection(Server::State& state, uint64_t id, tcp::socket socket, std::string remote)
      : state_(state),
        id_(id),
        socket_(std::move(socket)),
        core_(*state.routes, std::move(remote), &state.counts) {}

  void Start() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    Touch();
    Drive();
  }

  // Closes the socket now, giving its descriptor back at once.
  void Close() {
    if (closed_) return;
    closed_ = true;
    std::shared_ptr<Connection> self = shared_from_this();  // `open` lets go of it below
    boost::system::error_code ec;
    socket_.close(ec);
    LeaveIdle();
    if (counted_busy_) {
      counted_busy_ = false;
      --state_.busy;
    }
    state_.OnClosed(id_);
  }

  void OnAnswered(std::optional<Response> response) {
    if (closed_) return;
    gone_.reset();
    request_.reset();
    queued_.reset();
    ++run_;  // the watch for this run's client, if pending, finds it over
    core_.Answered(std::move(response));
    Drive();
  }

  // No request after the current one; a connection with none in progress closes now.
  void Finish() {
    core_.FinishAfterAnswer();
    if (!core_.Busy()) Close();
  }

  // Whether it may be closed to make room at the cap: idle after a complete answer (kept
  // alive), or silent since it was accepted for at least `silent_limit`; and in both cases
  // with no byte of a request received or waiting unread in the kernel. A client that has sent
  // some of a request is owed its answer.
  bool Evictable(Clock::time_point now) {
    if (closed_ || core_.Busy() || core_.HoldsInput()) return false;
    if (!received_ && now - accepted_at_ < state_.options.silent_limit) return false;
    boost::system::error_code ec;
    return socket_.available(ec) == 0 && !ec;
  }
  // When a silent connection becomes evictable; nullopt once it has sent a byte.
  std::optional<Clock::time_point> SilentUntil() const {
    if (received_ || closed_) return std::nullopt;
    return accepted_at_ + state_.options.silent_limit;
  }

 private:
  void Drive() {
    while (!closed_) {
      const Action action = core_.Next();
      SyncBusy();
      switch (action) {
        case Action::kRead:
          return WaitRead();
        case Action::kWrite:
          return Write();
        case Action::kRun:
          return Submit();
        case Action::kAwaitAnswer:
          return;
        case Action::kEndOutput: {
          boost::system::error_code ec;
          socket_.shutdown(tcp::socket::shutdown_send, ec);
          if (state_.draining) return Close();
          break;
        }
        case Action::kClose:
          return Close();
      }
    }
  }

  // Keeps the idle list and the busy count in step with the core.
  void SyncBusy() {
    const bool busy = core_.Busy();
    if (busy == counted_busy_) return;
    counted_busy_ = busy;
    if (busy) {
      ++state_.busy;
      LeaveIdle();
    } else {
      --state_.busy;
      Touch();
      state_.PostRoomFreed();  // evictable again
    }
  }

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
    socket_.async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
  }

  void OnReadable(const boost::system::error_code& wait_error) {
    if (closed_) return;
    if (wait_error) return Close();
    std::span<char> space = core_.ReadSpace();
    boost::system::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitRead();
    if (ec) {
      core_.InputEnded();  // the client went away, or the connection broke
    } else {
      core_.Commit(n);
      if (n > 0) received_ = true;
      if (!counted_busy_) Touch();
    }
    Drive();
  }

  void Write() {
    const std::string_view out = core_.Output();
    asio::async_write(
        socket_, asio::buffer(out.data(), out.size()),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t written) {
          if (self->closed_) return;
          if (ec) return self->Close();
          self->core_.Wrote(written);
          self->Drive();
        });
  }

  // Hands the request to its handler's task.
  void Submit() {
    HandlerRun run = core_.TakeRun();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto request = std::make_shared<const Request>(std::move(run.request));
    auto task = [tasks = state_.tasks,
                 handler = std::shared_ptr<const Handler>(state_.routes, run.handler),
                 abandoned = state_.abandoned, request, id = id_, gone] {
      if (!tasks->Begin()) return;  // the server closed before the task came to run
      if (gone->load()) {
        if (*abandoned) (*abandoned)(*request);
        return tasks->End(id, std::nullopt);
      }
      std::optional<Response> response = RunHandler(*handler, *request);
      tasks->End(id, std::move(response));
    };
    base::MaybeError error;
    queued_.reset();
    if (state_.options.work_queue != nullptr) {
      base::Result<work::WorkQueue::TaskId> queued =
          state_.options.work_queue->SubmitCancellable(std::move(task));
      if (queued) {
        queued_ = *queued;
      } else {
        error = queued.error();
      }
    } else {
      try {
        fault::StartTask("http request", std::move(task));
      } catch (const fault::ThreadStartError& e) {
        error = base::Error{e.what(), e.code()};
      }
    }
    if (error.ok()) {
      gone_ = std::move(gone);
      request_ = std::move(request);
      return WatchClient(run_);
    }
    log::Std(FaultLine(core_.remote_address(), error->text));
    core_.Answered(std::nullopt);
    Drive();
  }

  // While run `run` waits for its answer: whether the client closes its end (or resets it).
  // Bytes it sends meanwhile (a pipelined request) stay unread until the answer is written, and
  // end the watch.
  void WatchClient(uint64_t run) {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), run](const boost::system::error_code& ec) {
                         self->OnClientReadable(ec, run);
                       });
  }
  void OnClientReadable(const boost::system::error_code& ec, uint64_t run) {
    if (ec || closed_ || run != run_ || !gone_) return;
    char byte;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return WatchClient(run);
    }
    // Gone: a handler not yet begun is skipped, and there is no one to answer. A request still
    // waiting in the work queue leaves it now.
    gone_->store(true);
    if (queued_ && state_.options.work_queue->Cancel(*queued_) && *state_.abandoned) {
      (*state_.abandoned)(*request_);
    }
    Close();
  }

  Server::State& state_;
  const uint64_t id_;
  tcp::socket socket_;
  ConnectionCore core_;
  std::optional<std::list<Connection*>::iterator> idle_at_;
  // Of the request whose answer is awaited: whether its client has gone, the request, and its
  // place in the work queue.
  std::shared_ptr<std::atomic<bool>> gone_;
  std::shared_ptr<const Request> request_;
  std::optional<work::WorkQueue::TaskId> queued_;
  uint64_t run_ = 0;  // counts the requests handed to their handlers
  const Clock::time_point accepted_at_ = Clock::now();
  bool received_ = false;  // any byte since it was accepted
  bool counted_busy_ = false;
  bool closed_ = false;
};

void Server::State::Accept() {
  if (stopped || draining) return;
  if (open.size() < max_connections) return AcceptNext();
  // At the cap nothing more is accepted until a connection closes or may be closed, and one is
  // closed only for a client that waits: new clients wait in the listen queue, and every
  // connection accepted keeps what it was promised.
  if (awaiting_client) return;
  awaiting_client = true;
  acceptor->async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    awaiting_client = false;
    if (ec || stopped || draining) return;
    if (open.size() < max_connections || MakeRoom()) return AcceptNext();
    accept_paused = true;  // until a connection closes or may be closed (OnRoomFreed)
    WatchSilent();
  });
}

void Server::State::AcceptNext() {
  accept_paused = false;
  acceptor->async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

bool Server::State::MakeRoom() {
  const Clock::time_point now = Clock::now();
  for (Connection* connection : idle) {
    if (connection->Evictable(now)) {
      Evict(*connection);
      return true;
    }
  }
  return false;
}

void Server::State::WatchSilent() {
  std::optional<Clock::time_point> first;
  for (const Connection* connection : idle) {
    if (std::optional<Clock::time_point> until = connection->SilentUntil()) {
      first = first ? std::min(*first, *until) : *until;
    }
  }
  if (!first) return;
  silent_check->expires_at(*first);
  silent_check->async_wait([this](const boost::system::error_code& ec) {
    if (!ec && accept_paused) Accept();
  });
}

void Server::State::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (stopped || draining) return;
  if (ec) {
    if (IsRetryAcceptError(ec)) return Accept();
    if (!IsTemporaryAcceptError(ec)) {
      boost::system::error_code ignored;
      failure =
          SystemError("accept tcp " + EndpointText(acceptor->local_endpoint(ignored)) + ": ", ec);
      return HardClose();
    }
    // Out of descriptors or memory despite the cap: wait for some to be given back.
    backoff =
        std::min(backoff == backoff.zero() ? kFirstAcceptBackoff : backoff * 2, kMaxAcceptBackoff);
    log::Std("http: Accept error: " + ErrorText(ec) + "; retrying in " +
             std::to_string(backoff.count()) + "ms");
    accept_retry->expires_after(backoff);
    accept_retry->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Accept();
    });
    return;
  }
  backoff = backoff.zero();
  boost::system::error_code remote_error;
  tcp::endpoint remote = socket.remote_endpoint(remote_error);
  const uint64_t id = next_id++;
  auto connection = std::make_shared<Connection>(
      *this, id, std::move(socket), remote_error ? std::string("unknown") : EndpointText(remote));
  open.emplace(id, connection);
  connections_open.Set(static_cast<int64_t>(open.size()));
  connection->Start();
  Accept();
}

void Server::State::Evict(Connection& connection) {
  connections_evicted.Add();
  connection.Close();
}

void Server::State::OnClosed(uint64_t id) {
  open.erase(id);
  connections_open.Set(static_cast<int64_t>(open.size()));
  PostRoomFreed();
  CheckDrained();
}

void Server::State::PostRoomFreed() {
  if (room_freed_posted || stopped || draining) return;
  room_freed_posted = true;
  asio::post(io, [this] { OnRoomFreed(); });
}

void Server::State::OnRoomFreed() {
  room_freed_posted = false;
  if (accept_paused) {
    silent_check->cancel();
    Accept();
  }
}

void Server::State::OnAnswered(uint64_t id, std::optional<Response> response) {
  auto it = open.find(id);
  if (it == open.end()) return;  // closed meanwhile: the answer has no one to go to
  std::shared_ptr<Connection> connection = it->second;
  connection->OnAnswered(std::move(response));
}

void Server::State::BeginDrain() {
  if (stopped || draining) return;
  draining = true;
  boost::system::error_code ec;
  acceptor->close(ec);
  accept_retry->cancel();
  silent_check->cancel();
  std::vector<std::shared_ptr<Connection>> all;
  for (const auto& [id, connection] : open) all.push_back(connection);
  for (const auto& connection : all) connection->Finish();
  CheckDrained();
}

void Server::State::CheckDrained() {
  if (draining && !stopped && open.empty()) StopLoop();
}

void Server::State::HardClose() {
  if (stopped) return;
  StopLoop();
  std::vector<std::shared_ptr<Connection>> all;
  for (const auto& [id, connection] : open) all.push_back(connection);
  for (const auto& connection : all) connection->Close();
}

void Server::State::StopLoop() {
  stopped = true;
  boost::system::error_code ec;
  acceptor->close(ec);
  accept_retry->cancel();
  silent_check->cancel();
  // Every operation now completes as aborted, and io.run() returns once they have.
  keep_running.reset();
}

Server::Server(Routes routes, ServerOptions options)
    : state_(std::make_shared<State>(std::move(routes), options)) {}

Server::~Server() {
  bool after_shutdown;
  {
    base::MutexLock lock(state_->mu);
    after_shutdown = state_->shutdown_called;
  }
  if (!after_shutdown) {
    Close();
    return;
  }
  State& s = *state_;
  base::MutexLock lock(s.mu);
  if (s.serving) asio::post(s.io, [raw = &s] { raw->HardClose(); });
  while (s.serving) s.changed.Wait(s.mu);
}

base::MaybeError Server::Listen(std::string_view address) {
  base::Result<base::Endpoint> where =
      base::ParseEndpoint(address, base::Transport::kTcp, base::PortUse::kListen);
  if (!where) return base::Error{"listen tcp: " + where.error().text};
  const std::string shown = "listen tcp " + std::string(address) + ": ";

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (where->host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), where->port);
  } else {
    tcp::resolver resolver(state_->io);
    auto results = resolver.resolve(where->host, std::to_string(where->port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return SystemError("listen tcp: lookup " + where->host + ": ", ec);
    if (results.empty()) return base::Error{"listen tcp: lookup " + where->host + ": no such host"};
    endpoint = results.begin()->endpoint();
  }

  try {
    state_->acceptor.emplace(state_->io);
    state_->accept_retry.emplace(state_->io);
    state_->silent_check.emplace(state_->io);
  } catch (const boost::system::system_error& e) {
    state_->acceptor.reset();
    return SystemError(shown + "socket: ", e.code());
  }
  tcp::acceptor& acceptor = *state_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && where->host.empty()) {
    // No IPv6 on this machine: every IPv4 interface then.
    endpoint = tcp::endpoint(tcp::v4(), where->port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return SystemError(shown + "socket: ", ec);
  if (endpoint.protocol() == tcp::v6() && where->host.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);  // dual stack; best effort
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return SystemError(shown + "bind: ", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return SystemError(shown + "listen: ", ec);
  }
  state_->port = acceptor.local_endpoint(ec).port();
  return base::kOk;
}

int Server::port() const { return state_->port; }

base::Error Server::Serve() {
  std::shared_ptr<State> state = state_;
  {
    base::MutexLock lock(state->mu);
    if (state->closed) return base::Error{kClosedText, 0, base::ErrorKind::kClosed};
    if (!state->acceptor || !state->acceptor->is_open()) return base::Error{"http: not listening"};
    state->serving = true;
  }
  state->max_connections = DeriveMaxConnections(state->options);
  state->tasks->OpenLoop([raw = state.get()](uint64_t id, std::optional<Response> response) {
    asio::post(raw->io, [raw, id, response = std::move(response)]() mutable {
      raw->OnAnswered(id, std::move(response));
    });
  });
  state->keep_running.emplace(state->io.get_executor());
  state->Accept();
  state->io.run();
  // A task that ends from now on drops its answer: nothing it holds reaches back into the loop.
  state->tasks->CloseLoop();
  base::MutexLock lock(state->mu);
  state->serving = false;
  state->changed.SignalAll();
  if (state->closed || !state->failure)
    return base::Error{kClosedText, 0, base::ErrorKind::kClosed};
  return *state->failure;
}

void Server::Close() {
  State& s = *state_;
  s.tasks->Cancel();
  {
    base::MutexLock lock(s.mu);
    s.closed = true;
    if (s.serving) {
      asio::post(s.io, [raw = &s] { raw->HardClose(); });
    } else {
      boost::system::error_code ec;
      if (s.acceptor) s.acceptor->close(ec);
    }
    while (s.serving) s.changed.Wait(s.mu);
  }
  s.tasks->WaitNoneRunning();
}

base::MaybeError Server::Shutdown(Clock::time_point deadline) {
  State& s = *state_;
  {
    base::MutexLock lock(s.mu);
    s.shutdown_called = true;
    s.closed = true;
    if (!s.serving) {
      boost::system::error_code ec;
      if (s.acceptor) s.acceptor->close(ec);
      return base::kOk;
    }
    asio::post(s.io, [raw = &s] { raw->BeginDrain(); });
    while (s.serving) {
      if (!s.changed.WaitUntil(s.mu, deadline) && Clock::now() >= deadline) break;
    }
    if (!s.serving) return base::kOk;
  }
  s.tasks->Cancel();
  base::MutexLock lock(s.mu);
  if (!s.serving) return base::kOk;  // it finished as the deadline passed: nothing was cut off
  asio::post(s.io, [raw = &s] {
    {
      base::MutexLock lock(raw->mu);
      raw->unfinished = raw->busy;
    }
    raw->HardClose();
  });
  while (s.serving) s.changed.Wait(s.mu);
  return base::Error{"http: shutdown deadline passed with " + std::to_string(s.unfinished) +
                     " requests unfinished"};
}

ServingThread::ServingThread(Server& server, std::string name,
                             std::function<void(base::Error)> on_end)
    : server_(server) {
  thread_ = fault::StartThread(std::move(name), [this, on_end = std::move(on_end)] {
    base::Error error = server_.Serve();
    served_.store(true);
    if (!owner_stops_.load() && on_end) on_end(std::move(error));
  });
}

ServingThread::~ServingThread() {
  owner_stops_.store(true);
  if (!served_.load()) server_.Close();
  thread_.join();
}

ServerStats Server::Stats() const {
  return ServerStats{.listener = state_->options.listener,
                     .connections_open = state_->connections_open.Value(),
                     .connections_evicted = state_->connections_evicted.Value(),
                     .requests = state_->counts.Read()};
}

void WriteStats(std::span<const ServerStats> stats, metrics::Exposition& out) {
  std::map<std::string, int64_t> open;
  std::map<std::string, uint64_t> evicted;
  std::map<std::tuple<std::string, std::string, int>, uint64_t> requests;
  for (const ServerStats& one : stats) {
    open[one.listener] += one.connections_open;
    evicted[one.listener] += one.connections_evicted;
    for (const ServerStats::Requests& r : one.requests) {
      requests[{one.listener, r.path, r.code}] += r.count;
    }
  }
  out.Family("mirabelt_http_connections_open", "gauge", "HTTP client connections open.");
  for (const auto& [listener, count] : open) {
    out.Sample("mirabelt_http_connections_open", {{"listener", listener}}, count);
  }
  out.Family("mirabelt_http_connections_evicted_total", "counter",
             "HTTP client connections closed to make room at the connection cap: idle after an "
             "answer, or silent since accepted.");
  for (const auto& [listener, count] : evicted) {
    out.Sample("mirabelt_http_connections_evicted_total", {{"listener", listener}}, count);
  }
  out.Family("mirabelt_http_requests_total", "counter",
             "HTTP requests answered, by listener, route path (other: no route) and status code "
             "(0: closed without an answer).");
  for (const auto& [key, count] : requests) {
    const auto& [listener, path, code] = key;
    out.Sample("mirabelt_http_requests_total",
               {{"listener", listener}, {"path", path}, {"code", std::to_string(code)}}, count);
  }
}

base::Error ListenAndServe(std::string_view address, Routes routes, ServerOptions options) {
  Server server(std::move(routes), options);
  if (base::MaybeError error = server.Listen(address); !error.ok()) return *error;
  base::Error error = server.Serve();
  // The listener failed while handlers may still be running: the caller is about to end the
  // process, so the server lets them be instead of waiting for them as Close would.
  (void)server.Shutdown(Clock::now());
  return error;
}

}  // namespace platform::http
