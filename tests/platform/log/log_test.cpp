#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support.hpp"

namespace platform::log {
namespace {

using std::chrono::system_clock;

// Runs the test body in a fixed time zone, restoring the process's afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

Logger ServiceLogger(const std::filesystem::path& path, Clock clock = {}) {
  CreateFileResult created = CreateFile(path);
  EXPECT_TRUE(created.file) << created.error;
  return Logger(std::move(*created.file), "[Info]", kDate | kTime | kLongFile, std::move(clock));
}

TEST(LoggerTest, LineHasPrefixLocalDateTimeSourceAndText) {
  ZoneGuard zone("CST-8");  // UTC+8 without daylight saving
  testing_support::TempDir dir;
  // 2019-01-02 16:04:05 UTC is 2019-01-03 00:04:05 at UTC+8: the date must be the local one.
  auto when = system_clock::from_time_t(1546445045) + std::chrono::milliseconds(999);
  int first_line = 0, second_line = 0;
  {
    Logger logger = ServiceLogger(dir.path() / "a.log", [when] { return when; });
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
  ZoneGuard zone("UTC0");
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
    Logger logger(File(), "p:", c.flags);
    EXPECT_EQ(logger.FormatLine(when, "x", where), c.expected) << c.flags;
  }
}

TEST(LoggerTest, SystemClockLineMatchesLayout) {
  testing_support::TempDir dir;
  {
    Logger logger = ServiceLogger(dir.path() / "b.log");
    logger.Output("hello");
  }
  std::regex layout(R"(^\[Info\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d /.*log_test\.cpp:\d+: hello\n$)");
  EXPECT_TRUE(std::regex_match(testing_support::ReadFile(dir.path() / "b.log"), layout));
}

TEST(CreateFileTest, EmptiesAnExistingFileAndUsesModeLessUmask) {
  testing_support::TempDir dir;
  std::filesystem::path path = dir.path() / "mirabelt.log";
  std::ofstream(path) << "an earlier run\n";
  ::chmod(path.c_str(), 0600);
  {
    CreateFileResult created = CreateFile(path);
    ASSERT_TRUE(created.file) << created.error;
  }
  EXPECT_EQ(testing_support::ReadFile(path), "");
  std::filesystem::remove(path);

  mode_t old = ::umask(027);
  CreateFileResult created = CreateFile(path);
  ::umask(old);
  ASSERT_TRUE(created.file);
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
    CreateFileResult created = CreateFile(c.path);
    EXPECT_FALSE(created.file);
    EXPECT_EQ(created.error, "open " + c.path.string() + ": " + c.error);
  }
}

}  // namespace
}  // namespace platform::log
