/*
 * Runs a private redis-server process on loopback for a test and talks to it through hiredis. The
 * constructor picks random ports until a launch succeeds; a later stop and start keeps those
 * ports. Commands and pipelines share one administrative connection, opened on first use and
 * dropped when it fails or the server stops. A monitor has a connection and a reader thread of its
 * own, which gathers the server's command stream under a mutex while the test thread waits for
 * lines to appear.
 */
#include "redis_server.hpp"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/socket.h>

#include <random>
#include <stdexcept>
#include <utility>

#include "platform/fault/fault.hpp"

namespace testing_support {

constexpr const char* kRedisServer = "/usr/bin/redis-server";
constexpr int kLaunchTries = 20;
// Candidate ports come from below the kernel's ephemeral range (32768 and up on Linux), where
// peers that bind port 0 and outgoing connections get theirs; a candidate that is taken all the
// same is retried with another.
constexpr int kFirstCandidatePort = 10000;
constexpr int kLastCandidatePort = 32767;
// Launch waits for this text on the server's standard output before it opens a connection.
constexpr const char* kReadyLine = "Ready to accept connections";
// Tells a port conflict, which is worth another try, from other launch failures, which are thrown
// with the log.
constexpr const char* kPortTaken = "Address already in use";

// Owns one hiredis connection. The context is null when hiredis could not allocate it, and can
// also hold a failed connection, which still has to be freed.
struct RedisLink {
  redisContext* context = nullptr;
  ~RedisLink() {
    if (context != nullptr) redisFree(context);
  }
};

namespace {

struct ReplyFree {
  void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Flattens a reply into text, nested arrays included, with one space between elements. A nil
// becomes an empty string, so the array 1, nil, "a" gives "1", two spaces, "a". Strings are taken
// by length and may hold zero bytes.
std::string Scalar(const redisReply& reply) {
  switch (reply.type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply.integer);
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < reply.elements; ++i) {
        if (i > 0) out += ' ';
        out += Scalar(*reply.element[i]);
      }
      return out;
    }
    case REDIS_REPLY_NIL:
      return "";
    default:
      return std::string(reply.str, reply.len);
  }
}

// A top-level array fills elements and leaves text alone; other replies fill text. The nil flag is
// what separates an absent value from an empty string, and an error reply carries its message in
// text.
RedisAnswer Render(const redisReply& reply) {
  RedisAnswer answer;
  answer.error = reply.type == REDIS_REPLY_ERROR;
  answer.nil = reply.type == REDIS_REPLY_NIL;
  if (reply.type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < reply.elements; ++i)
      answer.elements.push_back(Scalar(*reply.element[i]));
  } else {
    answer.text = Scalar(reply);
  }
  return answer;
}

// Passes words with their lengths, so spaces and zero bytes in an argument need no quoting. The
// result is null when the connection fails, which callers must check before they read it; an error
// from the server is a reply like any other.
ReplyPtr Send(redisContext* c, const std::vector<std::string>& argv) {
  std::vector<const char*> words;
  std::vector<size_t> lens;
  for (const std::string& word : argv) {
    words.push_back(word.data());
    lens.push_back(word.size());
  }
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(words.size()), words.data(), lens.data())));
}

std::unique_ptr<RedisLink> Connect(int port, const std::string& password) {
  auto link = std::make_unique<RedisLink>();
  // The link owns the context before the checks below, so a throw from here on frees it.
  link->context = redisConnect("127.0.0.1", port);
  if (link->context == nullptr || link->context->err != 0) {
    throw std::runtime_error("redis peer: cannot connect to port " + std::to_string(port));
  }
  if (!password.empty()) {
    ReplyPtr reply = Send(link->context, {"AUTH", password});
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      throw std::runtime_error("redis peer: AUTH failed");
    }
  }
  return link;
}

}  // namespace

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    std::filesystem::create_directories(dir_.path() / "tls");
    certificates_ = MakeTestCertificates(dir_.path() / "tls", {"localhost", "127.0.0.1"});
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> candidates(kFirstCandidatePort, kLastCandidatePort);
  for (int attempt = 0; attempt < kLaunchTries; ++attempt) {
    port_ = candidates(random);
    if (options_.tls) {
      // Both listeners bind the same address, so equal numbers would make the server collide with
      // itself.
      do {
        tls_port_ = candidates(random);
      } while (tls_port_ == port_);
    }
    // False means a port was taken, and the next round draws new ones. Other failures leave the
    // constructor as exceptions.
    if (Launch()) return;
  }
  throw std::runtime_error("redis-server found no free port in " + std::to_string(kLaunchTries) +
                           " tries");
}

RedisServer::~RedisServer() { Stop(); }

// Starts the server on the ports already chosen and returns true once it is ready and its ACL
// users exist. Returns false just for a taken port, so the constructor can draw another while
// Start reports it.
bool RedisServer::Launch() {
  std::vector<std::string> argv = {kRedisServer,
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_.path().string(),
                                   "--logfile",
                                   "",
                                   "--daemonize",
                                   "no"};
  if (!options_.password.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(options_.password);
  }
  if (options_.tls) {
    argv.insert(argv.end(), {"--tls-port", std::to_string(tls_port_), "--tls-cert-file",
                             certificates_->cert_file.string(), "--tls-key-file",
                             certificates_->key_file.string(), "--tls-ca-cert-file",
                             certificates_->ca_file.string(), "--tls-auth-clients",
                             options_.tls_auth_clients ? "yes" : "no"});
  }
  server_.emplace(Process::Options{.argv = argv, .cwd = dir_.path()});
  if (server_->WaitForStdout(kReadyLine)) {
    // The users are set up through the administrative connection at each launch, so they are there
    // again after Stop and Start.
    for (const std::vector<std::string>& rules : options_.acl_users) {
      std::vector<std::string> command = {"ACL", "SETUSER"};
      command.insert(command.end(), rules.begin(), rules.end());
      const RedisAnswer answer = Command(command);
      if (answer.error) throw std::runtime_error("redis peer: ACL SETUSER: " + answer.text);
    }
    return true;
  }
  // The output has to be copied before the reset below, which destroys the process object it is
  // read from.
  const std::string log = server_->Stdout() + server_->Stderr();
  server_.reset();
  if (log.find(kPortTaken) != std::string::npos) return false;
  throw std::runtime_error("redis-server did not come up:\n" + log);
}

void RedisServer::Stop() {
  // This connection ends with the server; dropping it makes the next Command connect to the new
  // process. Calling Stop twice does no harm, since the second call finds no server.
  admin_.reset();
  if (!server_) return;
  server_->Signal(SIGTERM);
  if (!server_->Wait()) server_->Kill();
  server_.reset();
}

void RedisServer::Start() {
  if (server_) return;
  // Clients may still hold the old port numbers, so a taken port is an error here and not a reason
  // to draw another.
  if (!Launch()) throw std::runtime_error("redis-server: port " + std::to_string(port_) + " taken");
}

RedisLink& RedisServer::Admin() {
  if (!admin_) admin_ = Connect(port_, options_.password);
  return *admin_;
}

RedisAnswer RedisServer::Command(const std::vector<std::string>& argv) {
  ReplyPtr reply = Send(Admin().context, argv);
  if (!reply) {
    // A failed hiredis context cannot be used again; without it, the next call to Admin connects
    // afresh.
    admin_.reset();
    throw std::runtime_error("redis peer: connection failed");
  }
  return Render(*reply);
}

void RedisServer::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  redisContext* c = Admin().context;
  for (const auto& argv : commands) {
    std::vector<const char*> words;
    std::vector<size_t> lens;
    for (const std::string& word : argv) {
      words.push_back(word.data());
      lens.push_back(word.size());
    }
    // Only formats the command into the context's output buffer, so the word arrays may go out of
    // scope. The first redisGetReply below sends what has gathered, and replies come back in
    // command order.
    redisAppendCommandArgv(c, static_cast<int>(words.size()), words.data(), lens.data());
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK) {
      admin_.reset();
      throw std::runtime_error("redis peer: pipeline failed");
    }
    ReplyPtr reply(static_cast<redisReply*>(raw));
    if (reply->type == REDIS_REPLY_ERROR) {
      throw std::runtime_error("redis peer: " + std::string(reply->str, reply->len));
    }
  }
}

int64_t RedisServer::CommandCalls(const std::string& command) {
  const std::string info = Command({"INFO", "commandstats"}).text;
  // The prefix and the colon pin the whole name, so "get" matches neither "mget" nor "getset".
  // From "cmdstat_get:calls=12,usec=30" the number parser reads 12 and stops at the comma. A
  // command without an entry counts as 0 calls.
  const std::string field = "cmdstat_" + command + ":calls=";
  const size_t at = info.find(field);
  if (at == std::string::npos) return 0;
  return std::stoll(info.substr(at + field.size()));
}

void RedisServer::ResetStats() { Command({"CONFIG", "RESETSTAT"}); }

int RedisServer::OtherClients() {
  // The peer's own connections run CLIENT (this one) or MONITOR.
  const std::string list = Command({"CLIENT", "LIST"}).text;
  int others = 0;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(start, end - start);
    // Matching the start of the name also covers "cmd=client|list", the form newer servers report.
    // Flag O marks a monitor connection. A foreign client whose last command was CLIENT is left
    // out too.
    if (!line.empty() && line.find(" cmd=client") == std::string::npos &&
        line.find(" cmd=monitor") == std::string::npos &&
        line.find(" flags=O") == std::string::npos) {
      ++others;
    }
    start = end + 1;
  }
  return others;
}

std::unique_ptr<RedisMonitor> RedisServer::Monitor() {
  std::unique_ptr<RedisLink> link = Connect(port_, options_.password);
  // Reading the OK here, before the reader thread starts, keeps it out of the lines and means that
  // commands sent after Monitor returns are recorded.
  ReplyPtr ok = Send(link->context, {"MONITOR"});
  if (!ok || ok->type == REDIS_REPLY_ERROR) throw std::runtime_error("redis peer: MONITOR failed");
  return std::unique_ptr<RedisMonitor>(new RedisMonitor(std::move(link)));
}

RedisMonitor::RedisMonitor(std::unique_ptr<RedisLink> link) : link_(std::move(link)) {
  reader_ = platform::fault::StartThread("redis-monitor", [this] { Run(); });
}

RedisMonitor::~RedisMonitor() {
  // Wakes the reader: its next read fails.
  ::shutdown(link_->context->fd, SHUT_RDWR);
  // The reader uses the link, the mutex and the lines, so it must end before these members are
  // destroyed.
  reader_.join();
}

void RedisMonitor::Run() {
  for (;;) {
    void* raw = nullptr;
    if (redisGetReply(link_->context, &raw) != REDIS_OK || raw == nullptr) return;
    // The blocking read above runs without the mutex; it is held just to append, so Lines and
    // WaitFor are not held up by a quiet server.
    ReplyPtr reply(static_cast<redisReply*>(raw));
    {
      platform::base::MutexLock lock(mu_);
      lines_.push_back(Scalar(*reply));
    }
    changed_.SignalAll();
  }
}

std::vector<std::string> RedisMonitor::Lines() const {
  platform::base::MutexLock lock(mu_);
  return lines_;
}

bool RedisMonitor::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
  // The deadline is fixed once, so a stream of lines that do not match cannot stretch the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::base::MutexLock lock(mu_);
  for (;;) {
    // The search covers lines that came before the call as well, and starts from the first one
    // after each wake-up.
    for (const std::string& line : lines_) {
      if (line.find(needle) != std::string::npos) return true;
    }
    if (!changed_.WaitUntil(mu_, deadline)) return false;
  }
}

// The server reports commands in the order it runs them, so once the echoed token shows up, the
// commands it ran earlier are in Lines too. The stream quotes arguments, hence the quotes in the
// needle. Use a fresh token each time, as an old one would match at once.
bool RedisMonitor::Mark(RedisServer& server, const std::string& token) {
  server.Command({"ECHO", token});
  return WaitFor("\"" + token + "\"");
}

}  // namespace testing_support
