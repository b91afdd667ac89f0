#pragma once
// A private redis-server for one test: no persistence (--save "", --appendonly no), bound to
// 127.0.0.1, optionally with requirepass, with ACL users, and with a TLS port beside the plain
// one (--tls-port, a certificate for localhost and 127.0.0.1 from a throwaway test CA, client
// certificates required on request). redis-server cannot bind port 0 and report the port it
// got, so a candidate port below the kernel's ephemeral range is tried, and another one when
// redis-server finds it taken. The constructor returns once the server accepts connections; the
// destructor stops it.
//
// Commands go through hiredis on an administrative connection of the peer's own (logged in
// when a password is set), independent of the code under test. RedisMonitor watches what
// reaches the server (MONITOR; note that Redis never shows AUTH there: count AUTH with
// CommandCalls, which reads INFO commandstats).
//
// Thread safety: a RedisServer belongs to one test thread; a RedisMonitor's reader thread is its
// own, and its accessors may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.hpp"
#include "support.hpp"
#include "test_certificates.hpp"

namespace testing_support {

// A reply as the peer reports it: scalars as text (integers in decimal), arrays flattened one
// level into `elements` (nested arrays are rendered as their elements joined by a blank).
struct RedisAnswer {
  bool error = false;  // an error reply: `text` is the server's message
  bool nil = false;
  std::string text;
  std::vector<std::string> elements;
};

class RedisMonitor;
struct RedisLink;  // an owned hiredis connection (redis_server.cpp)

class RedisServer {
 public:
  struct Options {
    std::string password;  // empty: no requirepass
    // Each the rules of one ACL SETUSER after the user name, e.g. {"reporter", "on", ">pw",
    // "~*", "+scan"}; applied on every start.
    std::vector<std::vector<std::string>> acl_users;
    bool tls = false;               // also listen with TLS on tls_port()
    bool tls_auth_clients = false;  // the TLS port requires a client certificate from the CA
  };

  // Throws std::runtime_error when redis-server does not come up.
  explicit RedisServer(Options options);
  RedisServer() : RedisServer(Options{}) {}
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // With Options::tls: the TLS port, and the CA and server certificate (the CA also signs the
  // client certificates the server accepts; see MakeClientCertificate).
  int tls_port() const { return tls_port_; }
  const TestCertificates& certificates() const { return *certificates_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Stops the server (its data is gone). Start brings a new one up on the same port; it throws
  // std::runtime_error when that fails.
  void Stop();
  void Start();

  // Runs one command on the administrative connection. Throws std::runtime_error when the
  // connection fails.
  RedisAnswer Command(const std::vector<std::string>& argv);
  // Sends all commands pipelined, then reads every reply; throws on the first error reply.
  void Pipeline(const std::vector<std::vector<std::string>>& commands);

  // How many times `command` (lower case, e.g. "auth") ran since the last ResetStats.
  int64_t CommandCalls(const std::string& command);
  void ResetStats();  // CONFIG RESETSTAT

  // Clients connected now other than the peer's own connections.
  int OtherClients();

  // Starts watching the commands that reach the server.
  std::unique_ptr<RedisMonitor> Monitor();

 private:
  bool Launch();       // false when the port was taken
  RedisLink& Admin();  // connected (and logged in) lazily

  TempDir dir_;
  Options options_;
  int port_ = 0;
  int tls_port_ = 0;
  std::optional<TestCertificates> certificates_;
  std::optional<Process> server_;
  std::unique_ptr<RedisLink> admin_;
};

// Receives the MONITOR stream of one server: one line per command, e.g.
//   1700000000.123456 [0 127.0.0.1:41234] "scan" "0" "match" "duration*20190102" ...
class RedisMonitor {
 public:
  ~RedisMonitor();
  RedisMonitor(const RedisMonitor&) = delete;
  RedisMonitor& operator=(const RedisMonitor&) = delete;

  std::vector<std::string> Lines() const;
  // Waits until a line contains `needle`; false on time-out.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) const;
  // Sends ECHO `token` from the server's administrative connection and waits until it shows:
  // every command that reached the server before it is in Lines() then.
  bool Mark(RedisServer& server, const std::string& token);

 private:
  friend class RedisServer;
  explicit RedisMonitor(std::unique_ptr<RedisLink> link);
  void Run();

  std::unique_ptr<RedisLink> link_;
  mutable platform::base::Mutex mu_;
  mutable platform::base::CondVar changed_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::thread reader_;
};

}  // namespace testing_support
