#pragma once
// Shared test fixtures: temporary folders, loopback ports, child processes and a loopback UDP
// receiver that records every datagram. Used by unit and integration tests alike.
//
// Ports: a peer binds port 0 and reports the port it got; for a child process that listens on
// port 0, ListeningTcpPorts reads the port from /proc. A port where connects must be refused is
// held by a RefusingTcpPort. Nothing hands out a "free" port number: one that is free when asked
// for may be taken by the time it is used.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 where every connect is refused, for as long as this lives: a socket is
// bound to it and never listens, so the kernel answers connects with a reset, and no other
// process can bind the port meanwhile.
class RefusingTcpPort {
 public:
  RefusingTcpPort();
  ~RefusingTcpPort();
  RefusingTcpPort(const RefusingTcpPort&) = delete;
  RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Where the test binaries find the build products and the test data.
std::filesystem::path BinaryDir();
std::filesystem::path SourceDir();
std::filesystem::path TestDataDir();  // tests/data of the source tree
std::filesystem::path MirabeltBinary();

// A child process with its standard output and error captured in files. The constructor returns
// once the child has executed its program (or failed to: it then exits with status 127). Killed
// (SIGKILL) on destruction if still running.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program path
    // Added to (or replacing in) the environment, which keeps no inherited MIRABELT_* variable.
    std::map<std::string, std::string> env_set;
    std::vector<std::string> env_unset;
    std::filesystem::path cwd;         // empty: the test's own working directory
    std::filesystem::path output_dir;  // where stdout/stderr files go; empty: a TempDir
    bool stdin_null = true;
  };

  explicit Process(Options options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status (0-255), or 128 + signal number; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 30s);
  bool Running();
  void Signal(int sig);
  void Kill();  // SIGKILL and reap
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stdout (or stderr) contains `needle`; false on time-out or exit.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout = 30s);
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout = 30s);

 private:
  bool WaitForOutput(const std::filesystem::path& file, const std::string& needle,
                     std::chrono::milliseconds timeout);
  std::optional<TempDir> own_dir_;
  std::filesystem::path stdout_path_, stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `done` every 5 ms until it holds; false when `timeout` passes first. For states that
// are reached, never to show that something did not happen.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// For a peer that binds port 0 and then prints "PORT <n>" as its first line: waits for that line
// and returns n. Throws std::runtime_error, naming `what` and the peer's output, when the peer
// ends or says nothing else.
int ReadReportedPort(Process& peer, const std::string& what);

// `text` as a JSON string literal, quotes included, for the scripts handed to test peers.
std::string JsonString(std::string_view text);

// Runs a command to completion and returns its exit status (as Process::Wait).
std::optional<int> RunCommand(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout = 60s);

// Waits until a TCP connection to 127.0.0.1:port succeeds.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout = 20s);

// The TCP ports that process `pid` listens on now (IPv4 and IPv6, from /proc/<pid>/net and the
// process's socket descriptors), in ascending order.
std::vector<int> ListeningTcpPorts(pid_t pid);

// Waits until `process` listens on at least `count` TCP ports and returns them (ascending);
// fewer when the process ends or `timeout` passes first.
std::vector<int> WaitForListeningPorts(Process& process, size_t count = 1,
                                       std::chrono::milliseconds timeout = 20s);

// A UDP socket bound to 127.0.0.1 on a free port; a thread records every datagram received.
class UdpReceiver {
 public:
  UdpReceiver();
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Copy of everything received so far, in arrival order.
  std::vector<std::string> Datagrams() const;
  // Waits until at least `count` datagrams have arrived; returns what has arrived by then.
  std::vector<std::string> WaitFor(size_t count, std::chrono::milliseconds timeout = 10s) const;
  // Waits until no datagram has arrived for `quiet`, then returns everything.
  std::vector<std::string> WaitQuiet(std::chrono::milliseconds quiet = 200ms) const;
  void Clear();

 private:
  void Run();
  int fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<std::string> datagrams_;
  std::chrono::steady_clock::time_point last_arrival_;
  std::thread thread_;
};

}  // namespace testing_support
