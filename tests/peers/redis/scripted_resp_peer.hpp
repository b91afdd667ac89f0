#pragma once
// A loopback RESP server for the replies a real redis-server cannot be made to give: literal
// score texts ("9223372036854775807", "1.5e+6"), wrong reply kinds, protocol breaches, a
// connection closed at a given command, a command never answered.
//
// It binds 127.0.0.1 port 0 and reports the port. Each command received (an array of bulk
// strings) is recorded, then answered by the script entry of its command word (matched without
// regard to case): the n-th command with that word gets the n-th action of the entry, and the
// last action repeats. Words without an entry get `otherwise`.
//
// Thread safety: the accessors may be called from any thread while connections are served, one
// thread per connection. The destructor closes every connection and joins the threads.

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.hpp"
#include "platform/base/unique_fd.hpp"
#include "support.hpp"

namespace testing_support {

class ScriptedRespPeer {
 public:
  struct Action {
    enum class Kind { kReply, kClose, kHang };
    Kind kind = Kind::kReply;
    std::string bytes;  // kReply: written as they are

    static Action Reply(std::string raw) { return {Kind::kReply, std::move(raw)}; }
    static Action Close() { return {Kind::kClose, {}}; }  // close the connection unanswered
    static Action Hang() { return {Kind::kHang, {}}; }    // never answer; keep reading
  };
  using Script = std::map<std::string, std::vector<Action>>;  // upper-case command word

  struct Command {
    int connection;                  // 0 for the first accepted connection, and so on
    std::vector<std::string> words;  // command word as sent, then the arguments
  };

  explicit ScriptedRespPeer(Script script,
                            Action otherwise = Action::Reply("-ERR unscripted command\r\n"));
  ~ScriptedRespPeer();
  ScriptedRespPeer(const ScriptedRespPeer&) = delete;
  ScriptedRespPeer& operator=(const ScriptedRespPeer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Command> Commands() const;
  // Waits until at least `count` commands have arrived; false on time-out.
  bool WaitForCommands(size_t count, std::chrono::milliseconds timeout = 10s) const;
  // Connections accepted so far.
  int Connections() const;

 private:
  void Accept();
  void Serve(int id, int fd);
  Action Next(const std::string& word) REQUIRES(mu_);

  Script script_;
  Action otherwise_;
  platform::base::UniqueFd listener_;
  int port_ = 0;
  mutable platform::base::Mutex mu_;
  mutable platform::base::CondVar changed_;
  std::map<std::string, size_t> calls_ GUARDED_BY(mu_);  // per upper-case word
  std::vector<Command> commands_ GUARDED_BY(mu_);
  std::vector<int> open_fds_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> servers_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace testing_support
