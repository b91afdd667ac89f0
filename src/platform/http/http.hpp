#pragma once
// A plain-HTTP/1.1 server with an exact-path route table.
//
// One event-loop thread reads every connection, so an idle or half-sent connection costs a
// descriptor and a little memory, never a thread. Each complete request for a route has its
// handler run away from the loop: on the work queue of the options (at most its workers at once,
// the rest waiting in order), or without one on a task of its own; a handler may block for
// minutes. Requests that need no handler are answered on the loop at once, whatever the
// handlers are doing: a path without a route gets 404 "404 page not found", bad input its
// refusal. The requests of one connection are served one after the other (keep-alive: the next
// request is read only after the answer to the previous one is written), and an answer is
// written only after its handler has returned. A client that closes its connection while its
// request waits for its handler is gone: the request leaves the work queue (or its handler is
// skipped when it comes to run; ServerOptions::abandoned is told either way), and the connection
// closes at once. A fault (exception)
// escaping a handler is logged
// to the standard logger with the client's address, the fault's text and the stack trace of its
// throw point, and the connection is closed without a response; the server and all other
// connections go on. A handler's status outside 100..999 counts as its fault; header names that
// are no HTTP token are dropped and line breaks in values become blanks, so a handler cannot
// split the answer.
//
// Limits: request line plus header fields at most kMaxHeaderBytes, one field's name or value at
// most 65533 bytes (larger: 431 and close, as Go's http.DefaultMaxHeaderBytes). A transfer
// coding other than chunked gets 501 and close. Request bodies, plain or chunked, are read and
// dropped as they arrive: handlers never see one, and a body of any length costs no memory. No
// read, write or idle time-outs.
//
// Connections: at most max_connections client connections are held at once. At the cap nothing
// more is accepted, so new clients wait in the listen queue (the kernel's backlog), until a
// connection closes or one may be closed to make room: the one idle longest of those that are
// idle after a complete answer (kept alive) or have sent no byte since they were accepted for
// silent_limit. A connection that has sent any byte of a request not yet answered (read or
// still unread in the kernel) is never closed for room. Accepting never goes past the cap, so
// listeners sized apart never take each other's descriptors.
//
// Descriptors: each connection holds one, and each handler running may open
// kDescriptorsPerRequest more (a Redis and an SMTP connection); a request waiting in the work
// queue holds nothing. The caller sizes max_connections so that the descriptor limit also
// leaves what the running handlers may hold (workers × kDescriptorsPerRequest; a queue shared
// with other work counts once) and what the rest of the process needs. Left 0, it is derived
// when serving starts: the limit less kReservedDescriptors and the options' reserved_descriptors,
// less kDescriptorsPerRequest for each worker of the work queue; without a queue every connection
// may run a handler at once, so each counts 1 + kDescriptorsPerRequest.
//
// Thread safety: Routes is filled before serving starts and only read afterwards; handlers run
// concurrently. Close, Shutdown and Stats may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"

namespace platform::metrics {
class Exposition;
}  // namespace platform::metrics

namespace platform::work {
class WorkQueue;
}  // namespace platform::work

namespace platform::http {

inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// Descriptors kept back from HTTP for Kafka (a socket and wake-up descriptors per broker
// thread), the UDP socket of every partition task, name lookups, the log file and the standard
// streams.
inline constexpr size_t kReservedDescriptors = 256;
// What one handler running may open: one Redis and one SMTP connection.
inline constexpr size_t kDescriptorsPerRequest = 2;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as received. The handler sees it for the duration of its call only.
struct Request {
  std::string method;          // as sent, e.g. "GET"
  std::string target;          // request target as sent, e.g. "/duration?day=1"
  std::string path;            // target's path, percent-decoded; what routes match
  HeaderList headers;          // in arrival order, names as sent; the body is never kept
  std::string remote_address;  // "127.0.0.1:54321" or "[::1]:54321"

  // The first value of header `name`, compared without regard to ASCII case; empty if absent.
  std::string_view Header(std::string_view name) const;
};

// The handler's answer: status 200 with an empty body unless the handler says otherwise.
struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Replaces every header `name` (any case) by one with `value`.
  void SetHeader(std::string_view name, std::string value);
};

using Handler = std::function<void(const Request&, Response&)>;

// Exact-path routes: "/duration" serves "/duration" only, not "/duration/" or "/duration/x".
class Routes {
 public:
  // REQUIRES: `path` not registered before.
  void Handle(std::string path, Handler handler);
  // The handler for `path`, or null.
  const Handler* Find(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

struct ServerOptions {
  // Names the listener in its stats (the metrics' listener label).
  std::string listener = "http";
  // Most client connections held at once; 0 derives it when serving starts (see above).
  size_t max_connections = 0;
  // At the cap, how long a connection that has sent nothing may keep its place.
  std::chrono::milliseconds silent_limit = std::chrono::seconds(5);
  // With max_connections derived: descriptors kept back beyond kReservedDescriptors, for what
  // else the process serves (another listener's connections, say).
  size_t reserved_descriptors = 0;
  // Where handlers run; null: a task of their own each. Not owned: it must outlive the server.
  // Its tasks hold nothing of the server, so they may outlive it (see Shutdown).
  work::WorkQueue* work_queue = nullptr;
  // Called for a complete request whose client closed its connection (or reset it) before its
  // handler began: the handler is skipped and nothing is answered. On the event loop when the
  // request is taken out of the work queue at once, else on the task that would have run the
  // handler. It must be quick, must not throw, and may outlive the server as the tasks do.
  std::function<void(const Request&)> abandoned;
};

// What the server has done, for metrics.
struct ServerStats {
  std::string listener;  // ServerOptions::listener
  int64_t connections_open = 0;
  uint64_t connections_evicted = 0;  // closed to make room at the cap (idle or silent)
  // Requests answered, by path label: the route's path for a routed request, "other" for every
  // other one; and by status, 0 for a request closed without an answer (its handler faulted).
  struct Requests {
    std::string path;
    int code = 0;
    uint64_t count = 0;
  };
  std::vector<Requests> requests;  // ordered by path, then code
};

// A listening server. Listen, then Serve on one thread (it runs the event loop); Close or
// Shutdown from any thread stops it.
class Server {
 public:
  explicit Server(Routes routes, ServerOptions options = {});
  // Close, unless Shutdown was called: its deadline already bounded the wait for handlers, and
  // the destructor then only stops the loop and waits for nothing more.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `address`: "host:port", or ":port" for every local interface (IPv6 and IPv4
  // where possible). The port follows the one port rule of base/host_port.hpp for a listener:
  // decimal or a service name, and empty or 0 for any free port. Errors read like
  // "listen tcp :9091: bind: address already in use" or
  // "listen tcp: address :99999: port \"99999\" out of range 0 to 65535".
  base::MaybeError Listen(std::string_view address);

  // The bound port. REQUIRES: Listen succeeded.
  int port() const;

  // Accepts and serves connections until the listener fails, Close is called or Shutdown has
  // finished; returns why ("http: Server closed", of kind
  // base::ErrorKind::kClosed, after Close or Shutdown).
  // REQUIRES: Listen succeeded.
  base::Error Serve();

  // Stops accepting, closes every open connection and waits until Serve has returned and every
  // handler that had begun has returned. Requests still waiting in the work queue skip their
  // handler when they come to run.
  void Close();

  // Graceful stop: stops accepting at once (the listener closes) and closes the idle
  // connections; the requests already received go on to be handled and answered, each
  // connection closing after its answer, until `deadline`. After it, everything is closed as
  // by Close, and handlers still running go on alone (their answers are dropped); Shutdown then
  // does not wait for them. The error says what was left unfinished at the deadline.
  base::MaybeError Shutdown(std::chrono::steady_clock::time_point deadline);

  ServerStats Stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A server's Serve on a thread of its own, owned: whoever holds it never meets a joinable thread,
// however its scope is left (a fault unwinding main included).
class ServingThread {
 public:
  // Starts server.Serve() on a thread named `name`, through the fault layer (a failed start
  // raises fault::ThreadStartError). When Serve returns without the destructor having asked for
  // it (the listener failed, or a Shutdown or Close from elsewhere), `on_end` gets its error, on
  // that thread. REQUIRES: server.Listen succeeded; `server` outlives this.
  ServingThread(Server& server, std::string name, std::function<void(base::Error)> on_end);
  // Stops the server as Close does, unless its Serve has returned already, and joins the thread.
  ~ServingThread();
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

 private:
  Server& server_;
  std::atomic<bool> owner_stops_{false};
  std::atomic<bool> served_{false};
  std::thread thread_;
};

// Writes the metric families mirabelt_http_connections_open{listener} (gauge),
// mirabelt_http_connections_evicted_total{listener} and
// mirabelt_http_requests_total{listener,path,code} (counters) from `stats`, one per listener
// (stats of the same listener name are summed).
void WriteStats(std::span<const ServerStats> stats, metrics::Exposition& out);

// Listens on `address` and serves `routes` for the rest of the process's life. Returns only
// with the error that stopped it: the listener could not be set up or failed.
base::Error ListenAndServe(std::string_view address, Routes routes, ServerOptions options = {});

}  // namespace platform::http
