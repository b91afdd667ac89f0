/*
 * Plays a RESP server from a script: an acceptor thread takes loopback connections and starts a
 * thread for each, which collects received bytes, cuts whole commands off the front, records them
 * and carries out the action that Next picks. The recorded commands, call counts, open descriptors
 * and connection threads are shared under `mu_`, and `changed_` wakes WaitForCommands. The
 * destructor sets `stopping_` and shuts the sockets down before it joins, since the threads could
 * otherwise stay blocked in accept4 or recv.
 */
#include "scripted_resp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include "platform/fault/fault.hpp"

namespace testing_support {
namespace {

constexpr size_t kReadChunk = 4096;

std::string Upper(std::string word) {
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// Reads "<marker><decimal>\r\n" at `at`; nullopt when incomplete. Throws on a malformed header.
std::optional<long> Header(const std::string& in, size_t& at, char marker) {
  const size_t end = in.find("\r\n", at);
  if (end == std::string::npos) return std::nullopt;
  if (in[at] != marker) throw std::runtime_error("scripted peer: unexpected RESP from client");
  const long value = std::stol(in.substr(at + 1, end - at - 1));
  at = end + 2;
  return value;
}

// One whole command from the front of `in`, removed from it; nullopt when incomplete.
std::optional<std::vector<std::string>> TakeCommand(std::string& in) {
  // `in` is changed only once the whole command is there, so an incomplete one is parsed again
  // from its start after the next recv.
  size_t at = 0;
  if (in.empty()) return std::nullopt;
  std::optional<long> count = Header(in, at, '*');
  if (!count) return std::nullopt;
  std::vector<std::string> words;
  for (long i = 0; i < *count; ++i) {
    if (at >= in.size()) return std::nullopt;
    std::optional<long> size = Header(in, at, '$');
    if (!size) return std::nullopt;
    // The 2 is for the \r\n after the word: in "*1\r\n$4\r\nPING\r\n" the two headers leave `at`
    // at 8, and 8 + 4 + 2 = 14 is the full length.
    if (in.size() < at + static_cast<size_t>(*size) + 2) return std::nullopt;
    words.push_back(in.substr(at, static_cast<size_t>(*size)));
    at += static_cast<size_t>(*size) + 2;
  }
  in.erase(0, at);
  return words;
}

// False when the bytes cannot be sent; MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE,
// which would end the test process.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ScriptedRespPeer::ScriptedRespPeer(Script script, Action otherwise)
    : otherwise_(std::move(otherwise)) {
  for (auto& [word, actions] : script) script_[Upper(word)] = std::move(actions);
  listener_ = platform::base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted peer: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = platform::fault::StartThread("resp-peer", [this] { Accept(); });
}

ScriptedRespPeer::~ScriptedRespPeer() {
  std::vector<std::thread> servers;
  {
    // Accept takes the same lock, so a new connection is either listed by now and shut down here,
    // or finds `stopping_` set and is closed there.
    platform::base::MutexLock lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  {
    platform::base::MutexLock lock(mu_);
    // The threads are joined outside the lock because Serve needs `mu_` to finish. The acceptor
    // has ended, so the list cannot grow any more.
    servers.swap(servers_);
  }
  for (std::thread& server : servers) server.join();
}

void ScriptedRespPeer::Accept() {
  for (int id = 0;; ++id) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    platform::base::MutexLock lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    servers_.push_back(
        platform::fault::StartThread("resp-peer-conn", [this, id, fd] { Serve(id, fd); }));
    changed_.SignalAll();
  }
}

// Calls are counted over all connections together. With two actions the indexes go 0, 1, 1 and so
// on; an empty action list counts as no entry.
ScriptedRespPeer::Action ScriptedRespPeer::Next(const std::string& word) {
  auto it = script_.find(Upper(word));
  if (it == script_.end() || it->second.empty()) return otherwise_;
  size_t n = calls_[it->first]++;
  return it->second[std::min(n, it->second.size() - 1)];
}

void ScriptedRespPeer::Serve(int id, int fd) {
  std::string in;
  char chunk[kReadChunk];
  bool answering = true;
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<size_t>(n));
    bool closing = false;
    // One recv may bring several pipelined commands, or just part of one, which then stays in
    // `in`.
    while (std::optional<std::vector<std::string>> words = TakeCommand(in)) {
      Action action;
      {
        platform::base::MutexLock lock(mu_);
        commands_.push_back(Command{id, *words});
        action = words->empty() ? otherwise_ : Next(words->front());
      }
      changed_.SignalAll();
      // After a hang, later commands on this connection are still recorded but get no reply.
      if (!answering) continue;
      if (action.kind == Action::Kind::kClose) {
        closing = true;
        break;
      }
      if (action.kind == Action::Kind::kHang) {
        answering = false;
        continue;
      }
      if (!WriteAll(fd, action.bytes)) closing = true;
    }
    if (closing) break;
  }
  // Removed and closed under one lock: the destructor could otherwise shut down a descriptor
  // number that has since been reused.
  platform::base::MutexLock lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

std::vector<ScriptedRespPeer::Command> ScriptedRespPeer::Commands() const {
  platform::base::MutexLock lock(mu_);
  return commands_;
}

bool ScriptedRespPeer::WaitForCommands(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::base::MutexLock lock(mu_);
  while (commands_.size() < count) {
    if (!changed_.WaitUntil(mu_, deadline)) return commands_.size() >= count;
  }
  return true;
}

int ScriptedRespPeer::Connections() const {
  platform::base::MutexLock lock(mu_);
  // Threads of closed connections stay in the list until destruction, so they still count.
  return static_cast<int>(servers_.size());
}

}  // namespace testing_support
