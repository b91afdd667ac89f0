/*
 * Runs a Kafka mock cluster in a child process and drives it by text commands, one line out and
 * one line back, over the child's stdin and stdout. The constructor starts the launcher and waits
 * for its first line, the bootstrap address. Each later operation goes through Command, which
 * writes with WriteAll and takes the answer from ReadLine. Replies carry no identifier, so they
 * match commands by order alone and commands must not overlap. Message values travel through files
 * in a scratch directory, which the destructor removes after ending the child.
 */
#include "mock_cluster.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support.hpp"

extern char** environ;

namespace kafka_test {
namespace {

std::string LauncherPath() { return (testing_support::BinaryDir() / "bin" / "kafka_mock_broker"); }

// A pipe may accept only part of the text, so the loop goes on from the bytes already taken; an
// interrupted write is retried, and any other error gives false.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

MockCluster::MockCluster(const Options& options) {
  std::vector<std::string> args{LauncherPath(), "--brokers", std::to_string(options.brokers)};
  for (const auto& [name, partitions] : options.topics) {
    args.insert(args.end(), {"--topic", name, "--partitions", std::to_string(partitions)});
  }
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the child from inheriting the write end of its own stdin, which would stop
  // it ever seeing end of file. The copies that dup2 makes below lose the flag and survive the
  // exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // posix_spawn rather than fork: the test process runs threads (and may run under TSan).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must stay unchanged until the spawn call
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start kafka_mock_broker");
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  bootstrap_ = ReadLine(std::chrono::seconds(20));
  if (bootstrap_.empty()) throw std::runtime_error("kafka_mock_broker did not start");
  char dir[] = "/tmp/mirabelt-kafka-mock-XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  scratch_dir_ = dir;
}

MockCluster::~MockCluster() {
  if (to_child_ >= 0) ::close(to_child_);  // EOF ends the launcher
  if (pid_ > 0) {
    // Polls 100 times at 20 ms, about 2 s, before resorting to SIGKILL. Setting pid_ to -1 records
    // that the child is already reaped.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (from_child_ >= 0) ::close(from_child_);
  if (!scratch_dir_.empty()) {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir_, ec);
  }
}

// Bytes past the newline stay in buffered_ for the next call: "ok 4 9\nok" returns "ok 4 9" and
// keeps "ok". An empty result means time-out, end of file, a read error or a blank line.
std::string MockCluster::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t eol = buffered_.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd pfd{from_child_, POLLIN, 0};
    // A time-out or an interrupted poll returns to the top, where the remaining time is computed
    // afresh from the fixed deadline.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) return {};
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::string MockCluster::Command(const std::string& line, std::chrono::milliseconds timeout) {
  if (!WriteAll(to_child_, line + "\n")) return "error launcher gone";
  std::string reply = ReadLine(timeout);
  return reply.empty() ? "error no reply" : reply;
}

void MockCluster::Produce(const std::string& topic, int partition,
                          const std::vector<std::string>& values) {
  std::string file = scratch_dir_ + "/produce-" + std::to_string(produced_files_++);
  {
    // The inner scope closes the stream, so the values are flushed before the command names the
    // file. A newline inside a value would look like two values.
    std::ofstream out(file, std::ios::binary);
    for (const auto& v : values) out << v << '\n';
  }
  std::string reply = Command("produce " + topic + " " + std::to_string(partition) + " " + file);
  std::filesystem::remove(file);
  if (reply.rfind("ok", 0) != 0) throw std::runtime_error("produce failed: " + reply);
}

void MockCluster::ProduceNull(const std::string& topic, int partition) {
  std::string reply = Command("produce_null " + topic + " " + std::to_string(partition));
  if (reply.rfind("ok", 0) != 0) throw std::runtime_error("produce failed: " + reply);
}

int64_t MockCluster::EndOffset(const std::string& topic, int partition) {
  std::string reply = Command("watermarks " + topic + " " + std::to_string(partition));
  if (reply.rfind("ok ", 0) != 0) throw std::runtime_error("watermarks failed: " + reply);
  // The end offset follows the last space: "ok 4 9" gives 9, while StartOffset takes the 4
  // between.
  return std::stoll(reply.substr(reply.rfind(' ') + 1));
}

int64_t MockCluster::StartOffset(const std::string& topic, int partition) {
  std::string reply = Command("watermarks " + topic + " " + std::to_string(partition));
  if (reply.rfind("ok ", 0) != 0) throw std::runtime_error("watermarks failed: " + reply);
  return std::stoll(reply.substr(3, reply.rfind(' ') - 3));
}

void MockCluster::Commit(const std::string& group, const std::string& topic, int partition,
                         int64_t offset) {
  std::string reply = Command("commit " + group + " " + topic + " " + std::to_string(partition) +
                              " " + std::to_string(offset));
  if (reply != "ok") throw std::runtime_error("commit failed: " + reply);
}

void MockCluster::TrimBelow(const std::string& topic, int partition, int64_t offset) {
  // One message a batch: each is larger than the producer's batch size.
  const std::string big(512 * 1024, 'x');
  while (StartOffset(topic, partition) <= offset) Produce(topic, partition, {big, big, big, big});
}

int64_t MockCluster::Committed(const std::string& group, const std::string& topic, int partition) {
  std::string reply = Command("committed " + group + " " + topic + " " + std::to_string(partition));
  // A failed lookup yields a negative number instead of throwing, so callers can poll until an
  // offset is committed.
  if (reply.rfind("ok ", 0) != 0) return -1001;
  return std::stoll(reply.substr(3));
}

}  // namespace kafka_test
