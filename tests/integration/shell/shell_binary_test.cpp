// The real binary's start-up: options, the service log, the listener and their failures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Process;
using testing_support::ReadFile;
using testing_support::TempDir;

// The date and time that the standard logger puts before a message on standard error, such as
// "2024/01/02 03:04:05 " with its closing space. The tests join it between "^" and the message
// they expect.
constexpr char kStdPrefix[] = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// The status line of a GET over a fresh connection; empty when nothing answers.
std::string StatusOfGet(int port, const std::string& path) {
  // If no socket can be made, fd is -1, connect fails on it and the answer stays empty, which
  // callers see as a status line that does not match.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // "Connection: close" has the server end the connection after its response, and that end is
    // what stops the read loop below. On a kept-alive connection the loop would sit out the whole
    // poll timeout.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    pollfd p{fd, POLLIN, 0};
    // The 20 seconds bound each wait for more bytes, not the whole exchange. A timeout gives 0 and
    // an error -1; both end the loop with whatever has arrived so far.
    while (::poll(&p, 1, 20000) > 0) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // Without a line break find gives npos, and substr then returns everything, so an empty or
  // cut-off answer comes back as it is.
  return answer.substr(0, answer.find("\r\n"));
}

// A TCP listener on every IPv4 interface that keeps `port` taken.
class PortHolder {
 public:
  // The zeroed address means every interface and port 0, so the kernel picks a free port at bind.
  // getsockname then reads the chosen number back, in network byte order.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket frees the port, so the holder must outlive every service that is meant to
  // find the port taken.
  ~PortHolder() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs the binary as a child process in a temporary folder and judges it by its exit status,
// standard error, log file and listening port. Processes are locals of the tests, so they are
// destroyed before the folders and the refused broker address they were given.
class ShellTest : public ::testing::Test {
 protected:
  // Starts the binary in `cwd` (the test's folder by default) with `args`.
  std::unique_ptr<Process> Start(std::vector<std::string> args, fs::path cwd = {},
                                 std::vector<std::string> wrapper = {}) {
    Process::Options options;
    // The wrapper goes in front of the binary. With {"/bin/sh", "-c", script} the binary's path
    // becomes the script's $0 and the options its "$@", so the script can prepare something and
    // then exec the service in its own place.
    options.argv = std::move(wrapper);
    options.argv.push_back(testing_support::MirabeltBinary().string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // Connects are refused there: the consumer task fails fast and the shell goes on.
    options.env_set["MIRABELT_BROKERS"] = no_broker_.address();
    // What -quartz requires at start; nothing is mailed, so the server need not exist.
    options.env_set["MIRABELT_MAIL_SERVER"] = "mail.invalid";
    options.env_set["MIRABELT_MAIL_FROM"] = "reports@example.com";
    options.env_set["MIRABELT_DURATION_MAIL_TO"] = "ops@example.com";
    options.env_set["MIRABELT_COUNTER_MAIL_TO"] = "ops@example.com";
    options.cwd = cwd.empty() ? dir_.path() : cwd;
    // Kept apart from the working directory, which one test removes with rmdir before the service
    // starts; rmdir only takes an empty folder.
    options.output_dir = output_.path();
    return std::make_unique<Process>(std::move(options));
  }

  fs::path LogPath() const { return dir_.path() / "mirabelt.log"; }

  // Waits until the service log holds a whole start line; returns the log.
  std::string WaitForStartLine() {
    // Polls every 10 ms, for about 20 seconds at least. The newline shows that the line is
    // complete. A log left by an earlier run would satisfy this at once, so the folder must start
    // without one.
    for (int i = 0; i < 2000; ++i) {
      std::string log = ReadFile(LogPath());
      if (log.find("\n") != std::string::npos) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After the last try the caller still gets what is there, so its failed match can print it.
    return ReadFile(LogPath());
  }

  // The one port `service` listens on, once it does; 0 when it does not.
  static int ListenPort(Process& service) {
    // More than one listening port also gives 0: the tests expect a single listener.
    const std::vector<int> ports = testing_support::WaitForListeningPorts(service);
    return ports.size() == 1 ? ports.front() : 0;
  }

  TempDir dir_;
  TempDir output_;
  testing_support::RefusingTcpPort no_broker_;
};

// Used with regex_match, which must fit the whole log: a second line, or a port other than 9091,
// fails it.
const std::regex kStartLine9091(
    R"(^\[Info\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d /.*main\.cpp:\d+: 项目启动9091\n$)");

TEST_F(ShellTest, NoArgumentsStartOnPort9091) {
  auto service = Start({});
  std::string log = WaitForStartLine();
  // This holds even where port 9091 is taken, since the start line is logged before the listener
  // is opened.
  EXPECT_TRUE(std::regex_match(log, kStartLine9091)) << log;
  // Port 9091 may be taken on this machine; then the listener failure is the only way out.
  if (!service->Running()) {
    EXPECT_THAT(service->Stderr(), HasSubstr("服务启动失败 listen tcp :9091: bind:"));
  } else {
    EXPECT_EQ(service->Stderr(), "");
  }
}

// Port 0 is any free port: the service listens where the kernel puts it, and the start line
// shows the option as given, so it tells the parsed option from the default 9091.
TEST_F(ShellTest, PortOptionFormsSetTheListenPort) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-port", "0"}, {"-port=0"}, {"--port", "0"}, {"--port=0"}}) {
    const std::string form = args.size() == 1 ? args[0] : args[0] + " " + args[1];
    // A fresh folder for each form, so the single line counted below can only come from this run.
    TempDir cwd;
    auto service = Start(args, cwd.path());
    const int port = ListenPort(*service);
    ASSERT_NE(port, 0) << form << ": " << service->Stderr();
    EXPECT_NE(port, 9091) << form;
    EXPECT_EQ(StatusOfGet(port, "/"), "HTTP/1.1 404 Not Found") << form;
    EXPECT_EQ(StatusOfGet(port, "/duration/"), "HTTP/1.1 404 Not Found") << form;
    std::string log = ReadFile(cwd.path() / "mirabelt.log");
    EXPECT_THAT(log, ::testing::EndsWith(": 项目启动0\n")) << form;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << form;
    EXPECT_TRUE(service->Running());
  }
}

TEST_F(ShellTest, QuartzSwitchesTheMidnightJobOnOnlyWhenTrue) {
  struct Case {
    std::vector<std::string> args;
    bool job;
  };
  for (const Case& c : {Case{{"-quartz"}, true}, Case{{"-quartz=false"}, false},
                        Case{{"-quartz=true"}, true}, Case{{}, false}}) {
    TempDir cwd;
    std::vector<std::string> args = c.args;
    // "-port" can follow a bare "-quartz" because a boolean option takes a value only after "=",
    // never from the next argument.
    args.insert(args.end(), {"-port", "0"});
    auto service = Start(args, cwd.path());
    ASSERT_NE(ListenPort(*service), 0) << service->Stderr();
    // The job's line is written before the listener starts, so it is there by now.
    std::regex job_line(std::string("^") + kStdPrefix + "启动定时任务\n");
    EXPECT_EQ(std::regex_search(service->Stderr(), job_line), c.job) << service->Stderr();
  }
}

TEST_F(ShellTest, BooleanFollowedByAWordEndsTheOptions) {
  // "false" is not the value of -quartz here but the first plain word, and parsing stops at it. So
  // the job is on and the port stays 9091.
  auto service = Start({"-quartz", "false", "-port", "0"});
  std::string log = WaitForStartLine();
  EXPECT_TRUE(std::regex_match(log, kStartLine9091)) << log;  // -port never parsed
  EXPECT_TRUE(service->WaitForStderr("启动定时任务"));
}

TEST_F(ShellTest, BadCommandLineEndsWithStatus2AndLeavesTheLogAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // empty: the usage listing comes first (help)
  };
  for (const Case& c :
       {Case{{"-x"}, "flag provided but not defined: -x"},
        Case{{"-port"}, "flag needs an argument: -port"},
        Case{{"-quartz=maybe"}, "invalid boolean value \"maybe\" for -quartz: parse error"},
        Case{{"-h"}, ""}, Case{{"-help"}, ""}, Case{{"--help"}, ""}}) {
    // Written anew for each case. The temporary stream closes at the end of the statement, so the
    // text is on disk before the service starts.
    std::ofstream(LogPath()) << "earlier run\n";
    auto service = Start(c.args);
    EXPECT_EQ(service->Wait(), 2);
    // The listing opens with the path the program was started by, so this must be the same string
    // that Start puts in argv.
    std::string usage = "Usage of " + testing_support::MirabeltBinary().string() +
                        ":\n"
                        "  -port string\n    \t端口 (default \"9091\")\n"
                        "  -quartz\n    \tquartz\n"
                        "  -redisPassword string\n    \t\n"
                        "  -redisServer string\n    \t (default \"localhost:6379\")\n";
    EXPECT_EQ(service->Stderr(), c.first_line.empty() ? usage : c.first_line + "\n" + usage);
    EXPECT_EQ(ReadFile(LogPath()), "earlier run\n");
  }
}

TEST_F(ShellTest, RedisServerDefaultComesFromTheDeployment) {
  // Built by hand because Start has no parameter for extra environment variables. The help listing
  // shows the default in effect, so no Redis server is needed.
  Process::Options options;
  options.argv = {testing_support::MirabeltBinary().string(), "-h"};
  options.env_set["MIRABELT_REDIS_SERVER"] = "redis.internal:6380";
  options.cwd = dir_.path();
  Process service(std::move(options));
  EXPECT_EQ(service.Wait(), 2);
  EXPECT_THAT(service.Stderr(),
              HasSubstr("  -redisServer string\n    \t (default \"redis.internal:6380\")\n"));
}

TEST_F(ShellTest, ExistingLogIsEmptiedAndCreatedWithModeLessUmask) {
  // Appending to this text would fail the "[Info]" check, and overwriting it without emptying the
  // file could leave a tail with a second newline.
  std::ofstream(LogPath()) << "a much longer line from an earlier run of the service\n";
  auto service = Start({"-port", "0"});
  ASSERT_NE(ListenPort(*service), 0) << service->Stderr();
  std::string log = ReadFile(LogPath());
  EXPECT_THAT(log, StartsWith("[Info]"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  service->Kill();

  // The umask counts only when a file is created, so the old log has to go first, and the process
  // that was writing it before that.
  fs::remove(LogPath());
  // The umask set in the shell survives exec and so applies to the service.
  service = Start({"-port", "0"}, {}, {"/bin/sh", "-c", "umask 027; exec \"$0\" \"$@\""});
  ASSERT_NE(ListenPort(*service), 0) << service->Stderr();
  struct stat info {};
  ASSERT_EQ(::stat(LogPath().c_str(), &info), 0);
  // A creation mode of 0666 less umask 027 leaves 0640: the group loses write and others lose
  // everything. The 0777 mask drops the file type bits from st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(ShellTest, LogThatCannotBeCreatedEndsWithStatus1) {
  struct Case {
    std::string name;
    // A function, so that each folder is made only when its case runs.
    std::function<fs::path()> prepare;  // the working directory to start in
    std::string error;
  };
  std::vector<Case> cases = {
      {"log name taken by a folder",
       [&] {
         fs::create_directory(dir_.path() / "taken");
         fs::create_directory(dir_.path() / "taken" / "mirabelt.log");
         return dir_.path() / "taken";
       },
       "open mirabelt.log: is a directory"},
  };
  if (::geteuid() != 0) {  // root writes into read-only folders
    cases.push_back({"read-only folder",
                     [&] {
                       fs::create_directory(dir_.path() / "ro");
                       // Read and execute still let the process enter the folder, but without
                       // write permission no file can be created in it.
                       fs::permissions(dir_.path() / "ro",
                                       fs::perms::owner_read | fs::perms::owner_exec);
                       return dir_.path() / "ro";
                     },
                     "open mirabelt.log: permission denied"});
  }
  for (const Case& c : cases) {
    auto service = Start({}, c.prepare());
    EXPECT_EQ(service->Wait(), 1) << c.name;
    EXPECT_TRUE(std::regex_match(
        service->Stderr(),
        std::regex(std::string("^") + kStdPrefix + "create file error " + c.error + "\n$")))
        << c.name << ": " << service->Stderr();
  }

  // A working directory that is gone by the time the log is created.
  fs::create_directory(dir_.path() / "gone");
  // The shell starts inside the folder and removes it, and "&&" runs the service only if that
  // worked. The process then has a working directory that no longer exists, so creating the log by
  // its relative name fails.
  auto service =
      Start({}, dir_.path() / "gone", {"/bin/sh", "-c", "rmdir \"$PWD\" && exec \"$0\" \"$@\""});
  EXPECT_EQ(service->Wait(), 1);
  EXPECT_THAT(service->Stderr(),
              HasSubstr("create file error open mirabelt.log: no such file or directory\n"));
}

TEST_F(ShellTest, ListenerFailureEndsWithStatus1AfterTheStartLine) {
  PortHolder holder;
  struct Case {
    std::string port, error;
  };
  // Three different failures: a taken port is refused at bind, "abc" is neither a number nor a
  // known service name, and 99999 lies above the highest port, 65535.
  for (const Case& c :
       {Case{std::to_string(holder.port()),
             "listen tcp :" + std::to_string(holder.port()) + ": bind: address already in use"},
        Case{"abc", "listen tcp: address :abc: unknown service name \"abc\""},
        Case{"99999", "listen tcp: address :99999: port \"99999\" out of range 0 to 65535"}}) {
    auto service = Start({"-port", c.port});
    EXPECT_EQ(service->Wait(), 1) << c.port;
    EXPECT_TRUE(std::regex_match(service->Stderr(), std::regex(std::string("^") + kStdPrefix +
                                                               "服务启动失败 " + c.error + "\n$")))
        << service->Stderr();
    // All three cases share one folder, and each start empties the log. The start line is there
    // although the listener failed, while the closing line is not written on this way out.
    std::string log = ReadFile(LogPath());
    EXPECT_THAT(log, ::testing::EndsWith(": 项目启动" + c.port + "\n"));
    EXPECT_THAT(log, Not(HasSubstr("项目结束")));
  }
}

}  // namespace
