/*
 * Drives one HTTP connection as a state machine that does no I/O itself: Next names the next
 * action, and the caller performs it and reports back through Commit, InputEnded, Wrote or
 * Answered. Bytes flow from the read buffer through the parser to a handler run, and the rendered
 * answer waits in the output until it is fully written. A connection then either returns to
 * reading with a fresh parser or ends its output, drains the client's input for a while and
 * closes. ServeConnection is the blocking driver, running handlers in place, while RequestCounts
 * tallies answers by path and status under its own lock.
 */
#include "platform/http/connection.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/fault/fault.hpp"
#include "platform/log/log.hpp"

namespace platform::http {
namespace {

namespace beast = boost::beast;

// Bytes read per wake-up; while a body streams in, this is all a connection holds.
constexpr size_t kReadChunk = 16 * 1024;
// After an answer that ends the connection, what the client still sends is read and dropped (so
// that it reads the answer instead of a reset) up to this much; then the connection closes.
constexpr uint64_t kLingerBytes = 1 << 20;

}  // namespace

void RequestCounts::Add(std::string_view path, int code) {
  base::MutexLock lock(mu_);
  auto it = counts_.find(path);
  // The path is copied into a string only when it is first seen; later requests find their entry
  // by view.
  if (it == counts_.end()) it = counts_.emplace(std::string(path), std::map<int, uint64_t>()).first;
  ++it->second[code];
}

// Flattens the two-level map under the lock: a path with 200 and 404 answers gives two entries,
// one for each code.
std::vector<ServerStats::Requests> RequestCounts::Read() const {
  base::MutexLock lock(mu_);
  std::vector<ServerStats::Requests> out;
  for (const auto& [path, by_code] : counts_) {
    for (const auto& [code, count] : by_code) out.push_back({path, code, count});
  }
  return out;
}

// The status check sits inside the trapped work, so an invalid status takes the same way as a
// fault in the handler: it is logged and yields nullopt.
std::optional<Response> RunHandler(const Handler& handler, const Request& request) {
  std::optional<Response> response;
  std::optional<std::string> fault = fault::TrapFault([&] {
    response.emplace();
    handler(request, *response);
    if (!ValidStatus(response->status)) {
      // As Go's WriteHeader panics on it.
      throw std::invalid_argument("invalid WriteHeader code " + std::to_string(response->status));
    }
  });
  // Tests whether a fault was returned, not whether its text is empty. After a fault, the partly
  // filled response is discarded.
  if (!fault) return response;
  log::Std(FaultLine(request.remote_address, *fault));
  return std::nullopt;
}

ConnectionCore::ConnectionCore(const Routes& routes, std::string remote_address,
                               RequestCounts* counts)
    : routes_(routes), remote_(std::move(remote_address)), counts_(counts) {
  parser_.emplace();
}

ConnectionCore::Action ConnectionCore::Next() {
  // Pending output goes first in every state, so after a partial write the caller is simply told
  // to write again.
  if (!out_.empty()) return Action::kWrite;
  switch (state_) {
    case State::kReading:
      // When finishing, a connection that owes no answer closes even if part of a request has
      // arrived.
      if (finishing_ && !answer_owed_) return CloseNow();
      return Parse();
    case State::kRunPending:
      // The state moves on before the caller acts, so a run is handed out once and later calls
      // report kAwaitAnswer.
      state_ = State::kAwaitingAnswer;
      return Action::kRun;
    case State::kAwaitingAnswer:
      return Action::kAwaitAnswer;
    case State::kEnding:
      // While finishing there is no later answer for the client to read: no lingering.
      state_ = finishing_ ? State::kClosed : State::kLingering;
      // Also changes state first, so the output is ended once; the next call goes on to lingering
      // or to the close.
      return Action::kEndOutput;
    case State::kLingering:
      // With full 16 KiB reads, 64 of them make exactly 1 MiB, which does not exceed the limit;
      // the 65th does.
      if (input_ended_ || lingered_ > kLingerBytes) return CloseNow();
      return Action::kRead;
    case State::kClosed:
      return Action::kClose;
  }
  return CloseNow();
}

std::span<char> ConnectionCore::ReadSpace() {
  auto space = buffer_.prepare(kReadChunk);
  return {static_cast<char*>(space.data()), space.size()};
}

// `n` must not exceed the space given by the preceding ReadSpace. While lingering, the bytes are
// counted and dropped at once, so the buffer does not grow.
void ConnectionCore::Commit(size_t n) {
  buffer_.commit(n);
  if (state_ == State::kLingering) {
    buffer_.consume(buffer_.size());
    lingered_ += n;
  }
}

// Only noted here, because requests already buffered can still be parsed and answered.
void ConnectionCore::InputEnded() { input_ended_ = true; }

void ConnectionCore::Wrote(size_t n) {
  out_.erase(0, n);
  // The answer stops being owed only when its last byte is written, not when it is rendered.
  if (out_.empty() && (state_ == State::kReading || state_ == State::kEnding)) {
    answer_owed_ = false;
  }
}

// REQUIRES: Next has just returned kRun, as run_ is dereferenced unchecked. The request moves to
// the caller, leaving nothing of it here.
HandlerRun ConnectionCore::TakeRun() {
  HandlerRun run = std::move(*run_);
  run_.reset();
  return run;
}

void ConnectionCore::Answered(std::optional<Response> response) {
  // An answer that comes after the connection was closed finds another state and is dropped.
  if (state_ != State::kAwaitingAnswer) return;
  // A failed handler gets no error page: the request is counted under kNoAnswer and the connection
  // closes.
  if (!response || !ValidStatus(response->status)) {
    if (counts_ != nullptr) counts_->Add(route_, kNoAnswer);
    CloseNow();
    return;
  }
  Answer(*response, route_);
}

ConnectionCore::Action ConnectionCore::Parse() {
  beast::error_code ec;
  const ParseStep step = Feed(*parser_, buffer_, ec);
  if (step == ParseStep::kFailed) {
    if (std::optional<Refusal> refusal = AnswerToParseError(ec)) return Refuse(std::move(*refusal));
    return CloseNow();
  }
  if (!header_checked_ && parser_->is_header_done()) {
    // Parse runs again for each chunk of a body; the flag keeps the header check and the interim
    // answer to one time per request.
    header_checked_ = true;
    if (std::optional<Refusal> refusal = CheckHeader(*parser_)) return Refuse(std::move(*refusal));
    if (WantsContinue(*parser_)) {
      // The state stays kReading, so once this is written Next comes back here to read the body.
      out_ = kContinueAnswer;
      return Action::kWrite;
    }
  }
  // Must come before the test for ended input, so that a client which sends a whole request and
  // then shuts its sending side still gets an answer.
  if (step == ParseStep::kDone) return Dispatch();
  if (input_ended_) return CloseNow();  // the client went away, between requests or inside one
  // A chunk line that never ends: the parser takes nothing more, and the buffer only grows.
  if (buffer_.size() > kMaxHeaderBytes + kReadChunk) return CloseNow();
  if (buffer_.size() == 0 && !parser_->got_some()) buffer_.shrink_to_fit();  // idle: no buffer
  return Action::kRead;
}

ConnectionCore::Action ConnectionCore::Dispatch() {
  answer_owed_ = true;
  Request& request = parser_->request();
  request.remote_address = remote_;
  // Kept apart because the request is moved into the run below, while Answer needs the method to
  // render the response.
  method_ = request.method;
  version_ = parser_->version();
  persist_ = parser_->keep_alive() ? Persist::kKeepAlive : Persist::kClose;
  if (request.target == "*") {
    // "*" names no path to route: OPTIONS gets 200, other methods get 400, and both close the
    // connection.
    Response response;
    response.status = request.method == "OPTIONS" ? 200 : 400;
    persist_ = Persist::kClose;
    return Answer(response, kOtherPath);
  }
  std::optional<std::string> path = TargetPath(request.target);
  if (!path) return Refuse(ErrorAnswer(400, "400 Bad Request"));
  const Handler* handler = routes_.Find(*path);
  if (handler == nullptr) return Answer(NotFound(), kOtherPath);
  // Copied before the path is moved into the request; Answered counts the result under it.
  route_ = *path;
  request.path = std::move(*path);
  run_.emplace(HandlerRun{handler, std::move(request)});
  state_ = State::kRunPending;
  // There is no output pending here, so this returns kRun.
  return Next();
}

ConnectionCore::Action ConnectionCore::Refuse(Refusal refusal) {
  if (counts_ != nullptr) counts_->Add(kOtherPath, refusal.status);
  out_ = std::move(refusal.bytes);
  // After a refusal the rest of the input cannot be relied on to start a new request, so the
  // parser and the buffered bytes go.
  parser_.reset();
  buffer_.consume(buffer_.size());
  state_ = State::kEnding;
  return Action::kWrite;
}

ConnectionCore::Action ConnectionCore::Answer(const Response& response,
                                              std::string_view path_label) {
  if (counts_ != nullptr) counts_->Add(path_label, response.status);
  // Decided before rendering, so that the answer is rendered for the same persistence the state
  // below follows.
  if (finishing_) persist_ = Persist::kClose;
  out_ = Render(response, version_, method_, persist_);
  if (persist_ == Persist::kClose) {
    parser_.reset();
    buffer_.consume(buffer_.size());
    state_ = State::kEnding;
  } else {
    // Only the parser is renewed; the buffer must keep its bytes.
    parser_.emplace();
    header_checked_ = false;
    state_ = State::kReading;  // the next request may already be buffered (pipelining)
  }
  return Action::kWrite;
}

// Can be called from any state. It drops unsent output and an untaken run, and frees the buffer.
ConnectionCore::Action ConnectionCore::CloseNow() {
  state_ = State::kClosed;
  answer_owed_ = false;
  out_.clear();
  run_.reset();
  parser_.reset();
  buffer_ = {};
  return Action::kClose;
}

void ServeConnection(ByteStream& stream, const Routes& routes, std::string_view remote_address) {
  ConnectionCore core(routes, std::string(remote_address));
  for (;;) {
    switch (core.Next()) {
      case ConnectionCore::Action::kRead: {
        std::span<char> space = core.ReadSpace();
        std::ptrdiff_t n = stream.ReadSome(space.data(), space.size());
        if (n <= 0) {
          core.InputEnded();
        } else {
          core.Commit(static_cast<size_t>(n));
        }
        break;
      }
      case ConnectionCore::Action::kWrite: {
        std::string_view out = core.Output();
        std::ptrdiff_t n = stream.WriteSome(out.data(), out.size());
        // A failed write ends the connection at once, without ending the output or lingering.
        if (n <= 0) return;
        core.Wrote(static_cast<size_t>(n));
        break;
      }
      case ConnectionCore::Action::kRun: {
        HandlerRun run = core.TakeRun();
        // The handler runs on this thread, so nothing is read or written on the connection until
        // it returns.
        core.Answered(RunHandler(*run.handler, run.request));
        break;
      }
      case ConnectionCore::Action::kEndOutput:
        stream.CloseWrite();
        break;
      case ConnectionCore::Action::kAwaitAnswer:  // answers come in place: never the case
      case ConnectionCore::Action::kClose:
        return;
    }
  }
}

}  // namespace platform::http
