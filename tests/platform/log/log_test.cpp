/*
 * Checks the logger by what comes out of it: formatted strings, files read back from a temporary
 * directory, a pipe drained by a thread, and the standard error of child processes. The file tests
 * let the Logger go out of scope before they read. Fixed clocks and zones make whole lines
 * predictable, and a pattern stands in where the system clock is used. Fatal ends the process, so
 * it runs only inside EXPECT_EXIT.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.hpp"
#include "fake_time.hpp"
#include "support.hpp"

namespace platform::log {
namespace {

using std::chrono::system_clock;

// Fixes the prefix and flags, so expected lines vary only with clock, zone and text. Clock and
// zone are passed by reference: callers declare them before the logger so they outlive it.
Logger ServiceLogger(const std::filesystem::path& path,
                     const base::Clock& clock = base::SystemClock(),
                     const base::TimeZone& zone = base::LocalTimeZone()) {
  auto created = CreateFile(path);
  EXPECT_TRUE(created) << created.error().text;
  return Logger(std::move(*created), "[Info]", kDate | kTime | kLongFile, clock, zone);
}

TEST(LoggerTest, LineHasPrefixLocalDateTimeSourceAndText) {
  // The clock's extra 999 ms must be cut off, not rounded: the line says 00:04:05, not 00:04:06.
  testing_support::FixedOffsetZone zone(std::chrono::hours(8));
  testing_support::TempDir dir;
  // 2019-01-02 16:04:05 UTC is 2019-01-03 00:04:05 at UTC+8: the date must be the local one.
  testing_support::FakeClock clock(system_clock::from_time_t(1546445045) +
                                   std::chrono::milliseconds(999));
  int first_line = 0, second_line = 0;
  {
    Logger logger = ServiceLogger(dir.path() / "a.log", clock, zone);
    // The logger records its caller's line, so __LINE__ + 1 must name the Output call directly
    // below. Nothing, not even a comment, may come between the two.
    first_line = __LINE__ + 1;
    logger.Output("项目启动9091");
    second_line = __LINE__ + 1;
    logger.Output("second\n");  // a text ending in a line end gets no second one
  }
  const std::string file = __FILE__;
  EXPECT_EQ(testing_support::ReadFile(dir.path() / "a.log"),
            "[Info]2019/01/03 00:04:05 " + file + ":" + std::to_string(first_line) +
                ": 项目启动9091\n[Info]2019/01/03 00:04:05 " + file + ":" +
                std::to_string(second_line) + ": second\n");
}

TEST(LoggerTest, FlagsSelectHeaderParts) {
  testing_support::FixedOffsetZone utc(std::chrono::seconds(0));
  auto when = system_clock::from_time_t(0);
  struct Case {
    unsigned flags;
    std::string expected;
  };
  const SourceLocation where = SourceLocation::Current();
  const std::string place = std::string(where.file_name) + ":" + std::to_string(where.line);
  for (const Case& c : {Case{0, "p:x\n"}, Case{kDate, "p:1970/01/01 x\n"},
                        Case{kTime, "p:00:00:00 x\n"}, Case{kLongFile, "p:" + place + ": x\n"},
                        Case{kDate | kTime, "p:1970/01/01 00:00:00 x\n"}}) {
    // An empty descriptor will do: FormatLine gets its time and place as arguments, and only the
    // returned string is compared.
    Logger logger(base::UniqueFd(), "p:", c.flags, base::SystemClock(), utc);
    EXPECT_EQ(logger.FormatLine(when, "x", where), c.expected) << c.flags;
  }
}

TEST(LoggerTest, SystemClockLineMatchesLayout) {
  testing_support::TempDir dir;
  {
    Logger logger = ServiceLogger(dir.path() / "b.log");
    logger.Output("hello");
  }
  // The place must begin with a slash, so this match needs the source path compiled in to be
  // absolute.
  std::regex layout(R"(^\[Info\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d /.*log_test\.cpp:\d+: hello\n$)");
  EXPECT_TRUE(std::regex_match(testing_support::ReadFile(dir.path() / "b.log"), layout));
}

TEST(CreateFileTest, EmptiesAnExistingFileAndUsesModeLessUmask) {
  testing_support::TempDir dir;
  std::filesystem::path path = dir.path() / "mirabelt.log";
  std::ofstream(path) << "an earlier run\n";
  ::chmod(path.c_str(), 0600);
  {
    auto created = CreateFile(path);
    ASSERT_TRUE(created) << created.error().text;
  }
  EXPECT_EQ(testing_support::ReadFile(path), "");
  std::filesystem::remove(path);

  // With 0666 requested, 0666 & ~027 gives 0640. The file was removed first because open applies a
  // mode only when it creates the file. The umask is process-wide, so it is restored before an
  // assertion can leave the test.
  mode_t old = ::umask(027);
  auto created = CreateFile(path);
  ::umask(old);
  ASSERT_TRUE(created);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(CreateFileTest, ReportsWhyItCannot) {
  testing_support::TempDir dir;
  std::filesystem::create_directory(dir.path() / "taken");
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  for (const Case& c : {Case{dir.path() / "taken", "is a directory"},
                        Case{dir.path() / "missing" / "x.log", "no such file or directory"}}) {
    auto created = CreateFile(c.path);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text, "open " + c.path.string() + ": " + c.error);
  }
}

// Lines longer than PIPE_BUF are split by the kernel when several writers share a pipe; the
// logger's lock must keep every line whole all the same.
TEST(LoggerTest, LongLinesOfConcurrentWritersStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The reader has to run beside the writers: 80 lines of 204800 bytes, about 16 MB, overfill a
  // pipe, and write would block.
  std::thread reader([&] {
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
    ::close(fds[0]);
  });
  constexpr int kWriters = 4;
  constexpr int kLines = 20;
  constexpr size_t kLineBytes = 200 * 1024;
  {
    // With no prefix and no flags a line is just the text and its line end. The logger owns the
    // write end, so the reader sees end of file only after this scope closes.
    Logger logger(base::UniqueFd(fds[1]), "", 0);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&logger, w] {
        std::string text(kLineBytes, static_cast<char>('a' + w));
        for (int i = 0; i < kLines; ++i) logger.Output(text);
      });
    }
    for (std::thread& t : writers) t.join();
  }  // closes the pipe's write end
  reader.join();
  std::istringstream lines(received);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // Each writer repeats its own letter, so mixed letters betray interleaved writes, and a wrong
    // size betrays a lost or merged piece.
    ASSERT_EQ(line.size(), kLineBytes) << "line " << count;
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count;
  }
  EXPECT_EQ(count, kWriters * kLines);
}

// One cause, one fatal line: threads that fail together must not each print their own.
TEST(FatalDeathTest, OnlyTheFirstFatalLineIsWritten) {
  // The pattern is anchored at both ends and takes a single digit, so any of the eight threads may
  // win, but a second line fails the match. The line break inside the raw string is part of the
  // pattern.
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([i] { Fatal("write udp failed " + std::to_string(i)); });
        }
        for (std::thread& t : threads) t.join();
      },
      ::testing::ExitedWithCode(1),
      R"(^[0-9/]+ [0-9:]+ write udp failed [0-7]
$)");
}

// The standard-error writers serve the reports of faults, out of memory among them: they must
// write their whole line with no memory to spare.
TEST(FatalDeathTest, StandardErrorLinesNeedNoMemory) {
  if (!testing_support::kAllocationFailureWorks) GTEST_SKIP() << "operator new is not ours";
  struct Case {
    std::string name;
    void (*write)();
    int exit_code;
    std::string expected;
  };
  // The text is too long for the buffer inside a std::string, so copying it into one would need
  // the heap. Fatal exits with 1 itself; the others return and the block leaves with 0.
  const Case cases[] = {
      {"Fatal", [] { Fatal("a line longer than any short string"); }, 1,
       R"(^[0-9/]+ [0-9:]+ a line longer than any short string
$)"},
      {"Std", [] { Std("a line longer than any short string"); }, 0,
       R"(^[0-9/]+ [0-9:]+ a line longer than any short string
$)"},
      {"WriteStderr",
       [] {
         WriteStderr({"panic: ", "a line longer than any short string", "\n"});
       },
       0, "^panic: a line longer than any short string\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // std::_Exit runs no destructors or exit handlers, so the child ends while allocation still
    // fails.
    EXPECT_EXIT(
        {
          testing_support::ScopedAllocationFailure out_of_memory;
          c.write();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(c.exit_code), c.expected);
  }
}

}  // namespace
}  // namespace platform::log
