#pragma once
// A plain-HTTP/1.1 server with an exact-path route table.
//
// One event-loop thread reads every connection, so an idle or half-sent connection costs a
// descriptor and a little memory, never a thread. Each complete request is handed to a task of
// its own that runs its handler, which may block for minutes; the requests of one connection are
// served one after the other (keep-alive: the next request is read only after the answer to the
// previous one is written). A request whose path has no route gets 404 "404 page not found". A
// fault (exception) escaping a handler is logged to the standard logger with the client's
// address, the fault's text and the stack trace of its throw point, and the connection is closed
// without a response; the server and all other connections go on. A handler's status outside
// 100..999 counts as its fault; header names that are no HTTP token are dropped and line breaks
// in values become blanks, so a handler cannot split the answer.
//
// Limits: request line plus header fields at most kMaxHeaderBytes, one field's name or value at
// most 65533 bytes (larger: 431 and close, as Go's http.DefaultMaxHeaderBytes). Request bodies,
// plain or chunked, are read and dropped as they arrive: handlers never see one, and a body of
// any length costs no memory. Connections are capped by a descriptor budget: the descriptor limit
// less kReservedDescriptors for the rest of the process, each connection counting one and each
// request in progress kDescriptorsPerRequest more for the connections its handler opens. At the
// cap the connection idle longest (no request in progress) is closed to make room, so a fresh
// client is never starved behind idle ones. No read, write or idle time-outs.
//
// Thread safety: Routes is filled before serving starts and only read afterwards; handlers run
// concurrently on their request tasks. Server::Close may be called from any thread.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// Descriptors kept back from HTTP clients for Kafka (a socket and wake-up descriptors per broker
// thread), the UDP socket of every partition task, the midnight job's Redis and SMTP connections,
// name lookups, the log file and the standard streams.
inline constexpr size_t kReservedDescriptors = 256;
// What one request in progress may open besides its connection: one Redis and one SMTP
// connection.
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
  // Descriptors HTTP clients may hold (connections plus requests in progress, as above); 0
  // derives it from the descriptor limit when serving starts.
  size_t descriptor_budget = 0;
};

// A listening server. Listen, then Serve on one thread (it runs the event loop); Close from any
// thread stops it.
class Server {
 public:
  explicit Server(Routes routes, ServerOptions options = {});
  ~Server();  // Close()s
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `address`: "host:port", or ":port" for every local interface (IPv6 and IPv4
  // where possible). Port is decimal or a service name; empty means any free port. Returns the
  // error text on failure, e.g. "listen tcp :9091: bind: address already in use".
  std::optional<std::string> Listen(std::string_view address);

  // The bound port. REQUIRES: Listen succeeded.
  int port() const;

  // Accepts and serves connections until the listener fails or Close is called; returns the
  // error text ("http: Server closed" after Close). REQUIRES: Listen succeeded.
  std::string Serve();

  // Stops accepting, closes every open connection and waits until Serve has returned and every
  // request task has ended (handlers running at the time finish first).
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Listens on `address` and serves `routes` for the rest of the process's life. Returns only
// with an error text: the listener could not be set up or failed.
std::string ListenAndServe(std::string_view address, Routes routes);

}  // namespace platform::http
