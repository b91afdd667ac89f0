#pragma once
// The protocol core of one HTTP/1.1 connection, free of any I/O. A ConnectionCore is fed what
// the client sends and says what its driver is to do next: read, write these bytes, run this
// request's handler and hand back its answer, end the sending direction, close. Everything
// between (parsing, the checks and refusals, Expect: 100-continue, routing, the 404 and other
// answers that need no handler, keep-alive and pipelining, reading and dropping input after a
// refusal) happens inside it. The server's event loop drives it over a socket, ServeConnection
// over a blocking byte stream for the protocol tests, and the fuzz target directly: all three
// run the one request sequencing.
//
// A handler is run by the driver, wherever it likes (the server hands it to a task), through
// RunHandler, which traps and logs its faults. The requests of one connection are served one
// after the other: the next one is parsed only after the answer to the previous one is written.
//
// Internal to the http layer, its tests and its fuzz target.
//
// Thread safety: a ConnectionCore belongs to one driver thread (RunHandler may run elsewhere on
// what TakeRun handed out); RequestCounts may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "platform/base/mutex.hpp"
#include "platform/http/http.hpp"
#include "platform/http/request_reader.hpp"

namespace platform::http {

// The path label of requests without a route of their own (404s, refusals, "*").
inline constexpr std::string_view kOtherPath = "other";
// The code label of a request closed without an answer (its handler faulted).
inline constexpr int kNoAnswer = 0;

// Requests answered, by path label and status. Thread safety: any thread.
class RequestCounts {
 public:
  void Add(std::string_view path, int code) EXCLUDES(mu_);
  // Ordered by path, then code.
  std::vector<ServerStats::Requests> Read() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::map<int, uint64_t>, std::less<>> counts_ GUARDED_BY(mu_);
};

// A complete request for its handler, handed out so that it may run away from the connection.
struct HandlerRun {
  const Handler* handler = nullptr;  // points into the Routes of the core
  Request request;
};

// Runs `handler` on `request`. Its fault, or a status outside 100..999 (the handler's fault
// too), is logged on the standard logger with the client's address and the trace, and gives
// nullopt: the connection is then to close without an answer.
std::optional<Response> RunHandler(const Handler& handler, const Request& request);

class ConnectionCore {
 public:
  enum class Action {
    kRead,         // give it what the client sends: ReadSpace and Commit, or InputEnded
    kWrite,        // send Output, then say how much with Wrote
    kRun,          // run TakeRun's handler (RunHandler) and hand its outcome to Answered
    kAwaitAnswer,  // nothing to do until Answered
    kEndOutput,    // end the sending direction, so the client sees the answer end; go on
    kClose,        // close the connection; every later Next says the same
  };

  // `routes` and `counts` (null: nothing counted) must outlive the core.
  ConnectionCore(const Routes& routes, std::string remote_address, RequestCounts* counts = nullptr);

  Action Next();

  // The client's address, as the core was given it.
  const std::string& remote_address() const { return remote_; }

  // After kRead: room for what the client sends next, then how much of it was filled; or that
  // the client sent its last (or the connection broke).
  std::span<char> ReadSpace();
  void Commit(size_t n);
  void InputEnded();

  // After kWrite: the bytes to send, and how many of them were sent.
  std::string_view Output() const { return out_; }
  void Wrote(size_t n);

  // After kRun, once. Then Answered with RunHandler's outcome; nullopt closes the connection
  // without an answer.
  HandlerRun TakeRun();
  void Answered(std::optional<Response> response);

  // Serves no request after the current one: an answer still owed says "Connection: close"
  // and is followed by the end of the connection; with none owed, Next closes at once.
  void FinishAfterAnswer() { finishing_ = true; }
  // Whether a complete request has been received whose answer is not yet written in full.
  bool Busy() const { return answer_owed_; }
  // Whether bytes of a request not yet complete have been received (or are still buffered).
  bool HoldsInput() const { return buffer_.size() > 0 || (parser_ && parser_->got_some()); }

 private:
  enum class State { kReading, kRunPending, kAwaitingAnswer, kEnding, kLingering, kClosed };

  Action Parse();
  Action Dispatch();
  Action Refuse(Refusal refusal);
  Action Answer(const Response& response, std::string_view path_label);
  Action CloseNow();

  const Routes& routes_;
  const std::string remote_;
  RequestCounts* const counts_;
  State state_ = State::kReading;
  boost::beast::flat_buffer buffer_;  // outlives each request: it may hold the next one's start
  std::optional<RequestParser> parser_;
  std::string out_;
  std::optional<HandlerRun> run_;
  std::string route_;      // of the request whose handler runs
  std::string method_;     // of the request being answered
  unsigned version_ = 11;  // of the request being answered
  Persist persist_ = Persist::kKeepAlive;
  bool header_checked_ = false;
  bool answer_owed_ = false;
  bool input_ended_ = false;
  bool finishing_ = false;
  uint64_t lingered_ = 0;
};

// A blocking, bidirectional byte stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `size` bytes; returns how many (> 0), 0 at the end of the stream, < 0 on error.
  virtual std::ptrdiff_t ReadSome(char* data, size_t size) = 0;
  // Writes up to `size` bytes; returns how many (> 0), or < 0 on error.
  virtual std::ptrdiff_t WriteSome(const char* data, size_t size) = 0;
  // Ends the sending direction (no more writes) so the peer sees the end of the stream.
  virtual void CloseWrite() = 0;
};

// Serves one client connection over `stream` with a ConnectionCore, running each handler in
// place, until the core closes the connection. Never throws on bad input.
void ServeConnection(ByteStream& stream, const Routes& routes, std::string_view remote_address);

}  // namespace platform::http
