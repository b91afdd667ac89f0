/*
 * Checks the metrics a process reports about itself. Parsing of the kernel's stat line is tested
 * on fixed texts, and the collector is compared with other sources for the running test program,
 * before and after it takes more descriptors and memory. The build information is checked for its
 * labels, and finally promtool reads the whole scrape.
 */
#include "platform/process/process_metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/fd_limit.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/process/proc_stat.hpp"
#include "support.hpp"

namespace platform::process {
namespace {

using ::testing::HasSubstr;

TEST(ParseProcStatTest, ReadsTheFieldsAfterTheCommandName) {
  // pid (comm) state, then fields 4 to 24 and a few more; utime 150, stime 25, starttime 8800,
  // vsize 123456789, rss 2048.
  const std::string tail =
      " S 1 1234 1234 0 -1 4194560 500 0 0 0 150 25 0 0 20 0 17 0 8800 123456789 2048 "
      "18446744073709551615 1 1 0 0 0\n";
  const internal::ProcStat expected{.user_ticks = 150,
                                    .system_ticks = 25,
                                    .start_ticks = 8800,
                                    .virtual_bytes = 123456789,
                                    .resident_pages = 2048};
  struct Case {
    std::string name;
    std::string text;
    bool parses;
  };
  // The second name contains ") S", which looks like the end of the name followed by the state, so
  // the parser has to split at the last parenthesis. The cut line stops right after the virtual
  // size, one field short of what is needed.
  const Case cases[] = {
      {"plain command name", "1234 (mirabelt)" + tail, true},
      {"blanks and parentheses in the name", "1234 (a) (b c) S )" + tail, true},
      {"empty name", "1234 ()" + tail, true},
      {"cut before rss",
       "1234 (mirabelt) S 1 1234 1234 0 -1 4194560 500 0 0 0 150 25 0 0 20 0 "
       "17 0 8800 123456789\n",
       false},
      {"a field that is no number",
       "1234 (mirabelt) S 1 1234 1234 0 -1 4194560 500 0 0 0 x 25 0 "
       "0 20 0 17 0 8800 123456789 2048\n",
       false},
      {"no command name", "1234 mirabelt S 1", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<internal::ProcStat> stat = internal::ParseProcStat(c.text);
    // Stops when the outcome differs, so the fields below are read only from a parsed result.
    ASSERT_EQ(stat.has_value(), c.parses);
    if (!stat) continue;
    EXPECT_EQ(stat->user_ticks, expected.user_ticks);
    EXPECT_EQ(stat->system_ticks, expected.system_ticks);
    EXPECT_EQ(stat->start_ticks, expected.start_ticks);
    EXPECT_EQ(stat->virtual_bytes, expected.virtual_bytes);
    EXPECT_EQ(stat->resident_pages, expected.resident_pages);
  }
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When this test program was loaded: just after its process started.
const double kLoadedAt = WallSeconds();

// The samples of one scrape, by name (labels and all).
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Skips the HELP and TYPE lines, which start with '#'.
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last blank because label values may contain blanks themselves; the number
    // follows the last one.
    const size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

std::map<std::string, double> Scrape() {
  metrics::Exposition out;
  ProcessCollector()(out);
  return Samples(out.text());
}

double CpuSecondsByRusage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Joins whole seconds and microseconds, so 1 s and 500000 us give 1.5.
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each value against what another source says about this very process.
TEST(ProcessCollectorTest, DescribesThisProcess) {
  // Enough CPU time that a wrong unit could not pass.
  while (CpuSecondsByRusage() < 0.2) {
  }
  // The scrape is enclosed by two readings of getrusage, so its value must lie between them. The
  // kernel's stat line counts user and system time in separate whole ticks, and each may fall
  // short by part of one, hence the two ticks of slack below.
  const double cpu_before = CpuSecondsByRusage();
  std::map<std::string, double> first = Scrape();
  const double cpu_after = CpuSecondsByRusage();
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_GE(first["process_cpu_seconds_total"], cpu_before - 2 * tick);
  EXPECT_LE(first["process_cpu_seconds_total"], cpu_after + tick);

  EXPECT_EQ(first["process_max_fds"], static_cast<double>(base::DescriptorLimit()));

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(first["process_start_time_seconds"], now);
  EXPECT_GE(first["process_start_time_seconds"], now - 3600);  // this test started just now

  EXPECT_GT(first["process_resident_memory_bytes"], 0);
  EXPECT_LE(first["process_resident_memory_bytes"], first["process_virtual_memory_bytes"]);

  // Four more descriptors and 64 MiB more touched memory show in the next scrape.
  int pipes[2][2];
  ASSERT_EQ(::pipe(pipes[0]), 0);
  ASSERT_EQ(::pipe(pipes[1]), 0);
  // Owns the four pipe ends, so they stay open during the second scrape and are closed even if a
  // check stops the test.
  std::vector<base::UniqueFd> held;
  for (auto& pipe : pipes) {
    for (int fd : pipe) held.emplace_back(fd);
  }
  // 64 << 20 is 67108864 bytes. Filling the vector with ones writes to every page, which makes the
  // memory resident and not just reserved; the checks ask for 90 percent of it to leave room for
  // other changes.
  constexpr size_t kTouched = 64 << 20;
  std::vector<char> memory(kTouched, 1);
  std::map<std::string, double> second = Scrape();
  EXPECT_EQ(second["process_open_fds"], first["process_open_fds"] + 4);
  EXPECT_GE(second["process_resident_memory_bytes"],
            first["process_resident_memory_bytes"] + kTouched * 0.9);
  EXPECT_GE(second["process_virtual_memory_bytes"],
            first["process_virtual_memory_bytes"] + kTouched * 0.9);
  // Reads the buffer after the scrape, so it has to exist until then.
  EXPECT_EQ(memory[kTouched / 2], 1);
}

TEST(BuildInfoCollectorTest, NamesTheVersionAndARevision) {
  const BuildInfo build = ThisBuild();
  EXPECT_EQ(build.version, MIRABELT_TEST_PROJECT_VERSION);
  // The revision differs from build to build, so only its presence can be checked.
  EXPECT_FALSE(build.revision.empty());
  metrics::Exposition out;
  BuildInfoCollector()(out);
  // The leading line break requires the TYPE line to start a line of its own, after the help text.
  EXPECT_THAT(out.text(),
              HasSubstr("\n# TYPE mirabelt_build_info gauge\nmirabelt_build_info{version=\"" +
                        std::string(build.version) + "\",revision=\"" +
                        std::string(build.revision) + "\"} 1\n"));
}

// The whole scrape as Prometheus's own linter reads it.
TEST(ProcessCollectorTest, PromtoolAcceptsTheScrape) {
  metrics::Registry registry;
  registry.Add(ProcessCollector());
  registry.Add(BuildInfoCollector());
  const std::string text = registry.Render();
  for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                             "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                             "process_start_time_seconds", "mirabelt_build_info"}) {
    EXPECT_THAT(text, HasSubstr(std::string("\n# TYPE ") + family + " ")) << family;
  }
  testing_support::TempDir dir;
  const std::filesystem::path scrape = dir.path() / "scrape.prom";
  std::ofstream(scrape) << text;
  // CMake gives a program it could not find a value ending in NOTFOUND, so a missing tool fails
  // here with a hint instead of an obscure shell error.
  ASSERT_FALSE(std::string(MIRABELT_PROMTOOL).ends_with("NOTFOUND"))
      << "promtool is missing: run scripts/install-deps";
  // The shell receives the tool as $0 and the file as $1, so blanks in either path do no harm. It
  // is there to redirect the file to standard input, and exec makes the exit status promtool's
  // own.
  testing_support::Process promtool({.argv = {"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"",
                                              MIRABELT_PROMTOOL, scrape.string()}});
  EXPECT_EQ(promtool.Wait(), 0) << promtool.Stdout() << promtool.Stderr() << text;
  // Demands silence as well as success, so any remark from the linter fails the test.
  EXPECT_EQ(promtool.Stdout() + promtool.Stderr(), "") << text;
}

}  // namespace
}  // namespace platform::process
