/*
 * Gives tests their surroundings: temporary directories, child processes with captured output,
 * port probes and a UDP sink. A Process writes its output to files, which the waiting helpers read
 * again and again until the text appears, the child ends or time runs out. Wait is the one place
 * that reaps the child and records its status, and Running, Kill and the output waits go through
 * it. UdpReceiver instead collects datagrams on its own thread, sharing them and the last arrival
 * time under a mutex.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/mirabelt-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so the string must be writable and is
  // the real path only afterwards. An empty TMPDIR counts as unset.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights on the directory, which would make the removal fail.
  // Errors go into `ec`, so the destructor does not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// Binds a loopback port but never listens, so connections to it are refused while the open socket
// keeps others from taking the port. The port is left at 0 for the kernel to choose and is read
// back with getsockname.
RefusingTcpPort::RefusingTcpPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("RefusingTcpPort: bind failed");
  }
  port_ = ntohs(addr.sin_port);
}

RefusingTcpPort::~RefusingTcpPort() { ::close(fd_); }

// A file that is missing or cannot be opened reads as an empty string, so callers can poll for
// output before it exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path BinaryDir() { return MIRABELT_BINARY_DIR; }
fs::path SourceDir() { return MIRABELT_SOURCE_DIR; }
fs::path TestDataDir() { return MIRABELT_TEST_DATA_DIR; }
fs::path MirabeltBinary() { return BinaryDir() / "mirabelt"; }

Process::Process(Options options) {
  fs::path dir = options.output_dir;
  if (dir.empty()) {
    own_dir_.emplace();
    dir = own_dir_->path();
  }
  static int counter = 0;
  // The pid and the counter keep file names apart when several processes share one output_dir.
  std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  stdout_path_ = dir / ("stdout-" + tag);
  stderr_path_ = dir / ("stderr-" + tag);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    // The service's settings, and the scripts' own MIRABELT_* switches (which the service warns
    // of), come from the test alone: a child runs with what its test sets.
    if (entry.starts_with("MIRABELT_")) continue;
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes before setting, so a name given in both lists ends up set.
  for (const auto& name : options.env_unset) env.erase(name);
  for (const auto& [k, v] : options.env_set) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These arrays point into env_strings and options.argv, which must stay unchanged until the
  // exec. They are built before the fork because a child forked from a threaded process should not
  // allocate memory.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : options.argv) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Closed by the exec: once the parent reads its end of file, the child runs the new program
  // and holds none of the test's own descriptors (they are all close-on-exec).
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child leads its own process group, which lets Kill reach what it starts. dup2 leaves
  // descriptors 0 to 2 without close-on-exec, so they survive the exec. A failed chdir or exec
  // ends with status 127 through _exit, which skips the test's exit handlers and buffered output.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (options.stdin_null) {
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
    }
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  char byte = 0;
  // Nothing is ever written to the pipe: read returns 0 once the child's end closes, by exec or by
  // exit. The parent's own write end had to be closed first, or this would wait forever. Only an
  // interrupted read is repeated.
  while (::read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
  ::close(out);
  ::close(err);
}

Process::~Process() {
  if (pid_ > 0 && !status_) Kill();
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the first result is kept for later calls.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the way a shell does: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a timeout of 0 still looks once. On nullopt the child keeps
    // running and can be waited for again.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Process::Running() { return !Wait(0ms).has_value(); }

void Process::Signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent then.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void Process::Kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // Reaps the child, so that no zombie is left and status_ is set.
  Wait(10s);
}

std::string Process::Stdout() const { return ReadFile(stdout_path_); }
std::string Process::Stderr() const { return ReadFile(stderr_path_); }

bool Process::WaitForOutput(const fs::path& file, const std::string& needle,
                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(file).find(needle) != std::string::npos) return true;
    // The child may have written the text between the read above and its exit, so the file is read
    // once more before giving up.
    if (!Running()) return ReadFile(file).find(needle) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool Process::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitForOutput(stdout_path_, needle, timeout);
}
bool Process::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitForOutput(stderr_path_, needle, timeout);
}

int ReadReportedPort(Process& peer, const std::string& what) {
  // Waits for a whole line, so the port's digits are not read half written. From "PORT 4123" the
  // number starts 5 characters after the match.
  if (!peer.WaitForStdout("\n")) {
    throw std::runtime_error(what + " did not come up: " + peer.Stderr());
  }
  const std::string out = peer.Stdout();
  const size_t at = out.find("PORT ");
  if (at == std::string::npos) throw std::runtime_error(what + " printed no port: " + out);
  return std::stoi(out.substr(at + 5));
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::optional<int> RunCommand(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout) {
  Process p({.argv = argv});
  // On a timeout the result is nullopt, and the destructor of `p` then kills the command.
  return p.Wait(timeout);
}

bool WaitForTcpPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt uses a new socket, since one whose connect failed cannot be relied on for
    // another try. The server sees the successful probe as a connection that closes without
    // sending anything.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

namespace {

// The inodes of the sockets among the open descriptors of `pid`.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    // Cuts the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14, and 14
    // - 9 leaves the 5 of "12345".
    inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

}  // namespace

std::vector<int> ListeningTcpPorts(pid_t pid) {
  constexpr const char* kListenState = "0A";
  // The tables under /proc/<pid>/net list the sockets of the whole network namespace, so the
  // process's own are picked out by inode. The set sorts the ports and merges one that listens on
  // both IPv4 and IPv6.
  const std::set<std::string> inodes = SocketInodes(pid);
  std::set<int> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != kListenState || !inodes.contains(inode)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is in hexadecimal after the last colon: "0100007F:1F90" gives 8080.
      ports.insert(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  return std::vector<int>(ports.begin(), ports.end());
}

std::vector<int> WaitForListeningPorts(Process& process, size_t count,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<int> ports = ListeningTcpPorts(process.pid());
    // Also returns when the process has ended or time is up, possibly with fewer ports than asked,
    // so the caller has to check the size.
    if (ports.size() >= count || !process.Running() ||
        std::chrono::steady_clock::now() >= deadline) {
      return ports;
    }
    std::this_thread::sleep_for(10ms);
  }
}

UdpReceiver::UdpReceiver() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Asks for 8 MiB, so that a burst can queue while the thread is busy; the kernel may grant less.
  int size = 8 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("udp bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Set before any datagram arrives, so WaitQuiet counts its first quiet period from construction.
  // The thread starts last, when everything it reads is ready.
  last_arrival_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { Run(); });
}

UdpReceiver::~UdpReceiver() {
  // The byte wakes the poll in Run. The descriptors are closed only after the join, while nobody
  // polls them any more.
  char c = 0;
  (void)!::write(stop_pipe_[1], &c, 1);
  thread_.join();
  ::close(fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void UdpReceiver::Run() {
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut.
  std::vector<char> buf(70000);
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Linux may report a socket readable and then drop the datagram for a bad checksum. A blocking
    // recv would then hang and miss the stop byte.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    std::lock_guard lock(mu_);
    datagrams_.emplace_back(buf.data(), static_cast<size_t>(n));
    last_arrival_ = std::chrono::steady_clock::now();
  }
}

std::vector<std::string> UdpReceiver::Datagrams() const {
  std::lock_guard lock(mu_);
  return datagrams_;
}

std::vector<std::string> UdpReceiver::WaitFor(size_t count,
                                              std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard lock(mu_);
      // Size and deadline are checked under one lock; at the deadline whatever has arrived is
      // returned. The lock is released before the sleep, so that Run can store more.
      if (datagrams_.size() >= count || std::chrono::steady_clock::now() >= deadline)
        return datagrams_;
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<std::string> UdpReceiver::WaitQuiet(std::chrono::milliseconds quiet) const {
  while (true) {
    {
      std::lock_guard lock(mu_);
      // There is no overall limit: a sender whose gaps stay shorter than `quiet` keeps this
      // waiting.
      if (std::chrono::steady_clock::now() - last_arrival_ >= quiet) return datagrams_;
    }
    std::this_thread::sleep_for(5ms);
  }
}

void UdpReceiver::Clear() {
  std::lock_guard lock(mu_);
  // last_arrival_ is left alone, so a following WaitQuiet still counts from the last datagram
  // received.
  datagrams_.clear();
}

}  // namespace testing_support
