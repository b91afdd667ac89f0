// The statistics readers against a real redis-server with seeded sorted sets, and against the
// scripted RESP peer for the exact commands, literal score texts and broken replies.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "redis_server.hpp"
#include "scripted_resp_peer.hpp"
#include "service/conf/redis_conf.hpp"
#include "service/statistics.hpp"

namespace {

using platform::redis::MemberScores;
using testing_support::RedisServer;
using testing_support::ScriptedRespPeer;
using testing_support::TempDir;
using Action = ScriptedRespPeer::Action;
using Visits = std::vector<std::pair<std::string, MemberScores>>;

// Required by the suite's server. The failure cases further down use an empty or a wrong password
// instead.
constexpr const char* kPassword = "stats-pass";
// The day that the seeded keys end with, and the last part of the key pattern the readers scan
// for.
constexpr const char* kDay = "20190102";

// Redirects standard output (descriptor 1) into a file while alive.
class CapturedStdout {
 public:
  // Keeps a duplicate of the original descriptor 1, since dup2 below replaces it and Restore needs
  // something to put back.
  CapturedStdout() : saved_(::dup(1)) {
    // Text still buffered from before must go to the old output; left in the buffer, it would end
    // up in the file.
    std::fflush(stdout);
    const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  // Gives standard output back even if a test leaves early through a failed ASSERT or an
  // exception.
  ~CapturedStdout() { Restore(); }
  // Restores standard output and returns what was written meanwhile.
  std::string Text() {
    // Restoring comes first because it flushes the buffer; read earlier, the file could lack the
    // last output. It also means that a failure message from a check on the returned text goes to
    // the real output.
    Restore();
    return testing_support::ReadFile(path());
  }

 private:
  std::filesystem::path path() const { return dir_.path() / "stdout"; }
  void Restore() {
    // Makes a second call harmless: after Text() has restored the output, the destructor gets here
    // with -1.
    if (saved_ < 0) return;
    // Must run while descriptor 1 still points to the file, or the captured text would appear on
    // the real output.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  // Holds the capture file, so it has to outlive the redirection. The destructor's body calls
  // Restore before members are destroyed.
  TempDir dir_;
  // Duplicate of the original standard output, owned by this object; -1 once it has been restored
  // and closed.
  int saved_;
};

using Reader = void (*)(platform::redis::Pool&, const std::string&, const service::Visitor&,
                        service::Deadline);

// Runs a reader without a deadline and records its visits in order, repeats included, so a key
// visited twice stays visible. The deadline is passed explicitly because a call through a function
// pointer can't use default arguments.
Visits Read(Reader reader, platform::redis::Pool& pool, const std::string& day) {
  Visits visits;
  reader(
      pool, day,
      [&](const std::string& key, const MemberScores& members) {
        // Copies the key and the members, so the result doesn't depend on how long the reader
        // keeps them.
        visits.emplace_back(key, members);
      },
      std::nullopt);
  return visits;
}

// Drops order and repeats. A test that cares about double visits has to count them itself, as the
// large database test does.
std::set<std::string> Keys(const Visits& visits) {
  std::set<std::string> keys;
  for (const auto& visit : visits) keys.insert(visit.first);
  return keys;
}

// One password-protected server serves a whole suite and is emptied before each test, while each
// test has its own pool. Tests therefore share no keys, but they do share the server's command
// statistics unless they reset them.
class StatisticsTest : public testing::Test {
 protected:
  // GoogleTest calls this once per suite, so DayPatternTest and ScanFailureTest each start their
  // own server through the same static pointer. That works because suites run one after another
  // and the teardown deletes the old server first.
  static void SetUpTestSuite() { server_ = new RedisServer({.password = kPassword}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->Command({"FLUSHALL"}); }

  // Pairs are score first, then member, the order in which ZADD takes them.
  static void ZAdd(const std::string& key, const std::vector<std::pair<int, std::string>>& pairs) {
    std::vector<std::string> argv = {"ZADD", key};
    for (const auto& [score, member] : pairs) {
      argv.push_back(std::to_string(score));
      argv.push_back(member);
    }
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_FALSE(server_->Command(argv).error);
  }

  static RedisServer* server_;
  // Initialised when the fixture is constructed, which is after SetUpTestSuite, so server_ is
  // already set.
  std::unique_ptr<platform::redis::Pool> pool_ = conf::newPool(server_->address(), kPassword);
};

RedisServer* StatisticsTest::server_ = nullptr;

// The limit includes 200000 itself: 199999 is dropped and 200000 kept. A key whose members all
// fall below it is still visited, with an empty list.
TEST_F(StatisticsTest, DurationKeepsMembersAtOrAbove200000HighestFirst) {
  ZAdd("duration:orders:20190102", {{199999, "/fast"}, {200000, "/edge"}, {350000, "/slow"}});
  ZAdd("duration:quiet:20190102", {{1000, "/ping"}});
  // A map, because the order of the two keys depends on the server's scan.
  std::map<std::string, MemberScores> got;
  for (auto& [key, members] : Read(service::Duration, *pool_, kDay)) got[key] = members;
  EXPECT_EQ(got, (std::map<std::string, MemberScores>{
                     {"duration:orders:20190102", {{"/slow", "350000"}, {"/edge", "200000"}}},
                     {"duration:quiet:20190102", {}}}));
}

// Scores run from 0 to 499. Ranks 0 to 300, both included, make 301 members, and the last of them
// has the score 499 - 300 = 199.
TEST_F(StatisticsTest, CounterOf500MembersGivesThe301Highest) {
  std::vector<std::pair<int, std::string>> pairs;
  for (int i = 0; i < 500; ++i) pairs.emplace_back(i, "/api" + std::to_string(i));
  ZAdd("counter:orders:20190102", pairs);
  Visits visits = Read(service::Counter, *pool_, kDay);
  ASSERT_EQ(visits.size(), 1u);
  const MemberScores& members = visits[0].second;
  ASSERT_EQ(members.size(), 301u);
  EXPECT_EQ(members.front(), (std::pair<std::string, std::string>{"/api499", "499"}));
  EXPECT_EQ(members.back(), (std::pair<std::string, std::string>{"/api199", "199"}));
}

// Equal scores are ranked by member in reverse byte order, and the cut at rank 300 follows it.
TEST_F(StatisticsTest, CounterCutsEqualScoresAtRank300InReverseMemberOrder) {
  // /top has the highest score and takes rank 0, which leaves ranks 1 to 300 for the 320 tied
  // members.
  std::vector<std::pair<int, std::string>> pairs = {{9, "/top"}};
  char name[8];
  for (int i = 0; i < 320; ++i) {
    // Zero padding makes byte order agree with number order; unpadded, /m9 would sort above /m10.
    // Five characters and the terminator fit in the eight bytes.
    std::snprintf(name, sizeof name, "/m%03d", i);
    pairs.emplace_back(5, name);
  }
  ZAdd("counter:ties:20190102", pairs);
  Visits visits = Read(service::Counter, *pool_, kDay);
  ASSERT_EQ(visits.size(), 1u);
  MemberScores want = {{"/top", "9"}};
  // Rank 1 is /m319 and rank r is number 320 - r, so rank 300 is /m020 and the members /m019 to
  // /m000 are cut off.
  for (int i = 319; i >= 20; --i) {
    std::snprintf(name, sizeof name, "/m%03d", i);
    want.emplace_back(name, "5");
  }
  EXPECT_EQ(visits[0].second, want);
}

// An error on a single key doesn't end the run: the reader prints the server's text, then calls
// the visitor with no members. This differs from a failed scan, which raises.
TEST_F(StatisticsTest, KeyHoldingAStringIsVisitedEmptyAfterAMessage) {
  ASSERT_FALSE(server_->Command({"SET", "duration:broken:20190102", "text"}).error);
  CapturedStdout out;
  Visits visits = Read(service::Duration, *pool_, kDay);
  EXPECT_EQ(out.Text(),
            "获取出错了WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_EQ(visits, (Visits{{"duration:broken:20190102", {}}}));
}

struct DayCase {
  std::string name;
  // Put into the pattern as it is, so *, ? and [...] in it act as wildcards.
  std::string day;
  // Keys that must be visited, in no particular order.
  std::set<std::string> want;
};

void PrintTo(const DayCase& c, std::ostream* os) { *os << c.name; }

class DayPatternTest : public StatisticsTest, public testing::WithParamInterface<DayCase> {};

// The pattern is "duration*" followed by the day. For 20190102 it matches durationX20190102, as no
// colon is required, but not other20190102, which lacks the prefix.
TEST_P(DayPatternTest, DayIsMatchedGlobStyle) {
  for (const char* key : {"duration:a:20190101", "duration:b:20190102", "duration:c:20190103",
                          "durationX20190102", "counter:a:20190102", "other20190102"}) {
    ZAdd(key, {{300000, "/x"}});
  }
  EXPECT_EQ(Keys(Read(service::Duration, *pool_, GetParam().day)), GetParam().want);
}

// The empty day leaves the pattern "duration*", which matches all four duration keys whatever
// their date. In "?0190103" the question mark stands for the leading 2.
INSTANTIATE_TEST_SUITE_P(
    Days, DayPatternTest,
    testing::Values(DayCase{"Stamp", "20190102", {"duration:b:20190102", "durationX20190102"}},
                    DayCase{"Class",
                            "2019010[12]",
                            {"duration:a:20190101", "duration:b:20190102", "durationX20190102"}},
                    DayCase{"Question", "?0190103", {"duration:c:20190103"}},
                    DayCase{"Empty",
                            "",
                            {"duration:a:20190101", "duration:b:20190102", "duration:c:20190103",
                             "durationX20190102"}},
                    DayCase{"NoMatch", "20200101", {}}),
    [](const auto& info) { return info.param.name; });

// 30000 keys, 300 of them matching, spread across the key space: the scan follows the cursor
// and visits every matching key exactly once.
TEST_F(StatisticsTest, LargeDatabaseVisitsEveryMatchingKeyOnce) {
  constexpr int kKeys = 30000;
  constexpr int kEvery = 100;
  std::vector<std::vector<std::string>> seed;
  std::set<std::string> want;
  for (int i = 0; i < kKeys; ++i) {
    // True for 0, 100, 200 and so on up to 29900; the other keys are plain strings that the
    // pattern must pass over.
    if (i % kEvery == 0) {
      const std::string key = "duration:sys" + std::to_string(i) + ":20190102";
      want.insert(key);
      seed.push_back({"ZADD", key, "250000", "/api"});
    } else {
      seed.push_back({"SET", "filler:" + std::to_string(i), "x"});
    }
  }
  server_->Pipeline(seed);
  // Reset after seeding, so that the scan count below covers only the read.
  server_->ResetStats();
  std::map<std::string, int> visits;
  for (const auto& [key, members] : Read(service::Duration, *pool_, kDay)) {
    ++visits[key];
    EXPECT_EQ(members, (MemberScores{{"/api", "250000"}})) << key;
  }
  // Only the keys matter here: the counts are turned into member lists, which Keys ignores.
  EXPECT_EQ(Keys(Visits(visits.begin(), visits.end())), want);
  for (const auto& [key, count] : visits) EXPECT_EQ(count, 1) << key;
  // Each SCAN asks for about 10000 keys, so 30000 keys can't be covered by one call. This proves
  // that the cursor was really followed.
  EXPECT_GT(server_->CommandCalls("scan"), 1);
}

// The first reply already carries cursor 0, so there is no second SCAN, and the single matching
// key costs one fetch.
TEST_F(StatisticsTest, SmallDatabaseCostsOneScan) {
  ZAdd("duration:a:20190102", {{300000, "/x"}});
  server_->ResetStats();
  EXPECT_EQ(Read(service::Duration, *pool_, kDay).size(), 1u);
  EXPECT_EQ(server_->CommandCalls("scan"), 1);
  EXPECT_EQ(server_->CommandCalls("zrevrangebyscore"), 1);
}

// The database isn't empty, but its only key has the counter prefix, which the duration pattern
// doesn't match.
TEST_F(StatisticsTest, NoMatchingKeyEndsNormallyWithoutVisits) {
  ZAdd("counter:a:20190102", {{5, "/x"}});
  EXPECT_TRUE(Read(service::Duration, *pool_, kDay).empty());
}

struct ScanFailureCase {
  std::string name;
  std::string password;
  // Chooses the stopped server's address; error_start is then ignored.
  bool stopped;
  // Start of the server's error text. It is empty for the stopped server, whose message holds a
  // port known only at run time.
  std::string error_start;
};

void PrintTo(const ScanFailureCase& c, std::ostream* os) { *os << c.name; }

class ScanFailureTest : public StatisticsTest,
                        public testing::WithParamInterface<ScanFailureCase> {};

TEST_P(ScanFailureTest, PrintsAndRaisesWithoutVisiting) {
  const ScanFailureCase& c = GetParam();
  // A key that would match, so zero visits can only come from the failure and not from an empty
  // database.
  ZAdd("duration:a:20190102", {{300000, "/x"}});
  // Started only to obtain an address, then stopped so that connecting to it is refused.
  RedisServer down;
  const std::string refused = "dial tcp " + down.address() + ": Connection refused";
  down.Stop();
  std::unique_ptr<platform::redis::Pool> pool =
      conf::newPool(c.stopped ? down.address() : server_->address(), c.password);
  const std::string error = c.stopped ? refused : c.error_start;
  CapturedStdout out;
  int visits = 0;
  try {
    service::Duration(*pool, kDay, [&](const std::string&, const MemberScores&) { ++visits; });
    ADD_FAILURE() << "no fault raised";
  } catch (const std::runtime_error& fault) {
    EXPECT_NE(std::string(fault.what()).find(error), std::string::npos) << fault.what();
  }
  // rfind with position 0 tests for a prefix, since the server's error may continue after the part
  // given in the case.
  EXPECT_EQ(out.Text().rfind("Scan 扫描key出错" + error, 0), 0u);
  EXPECT_EQ(visits, 0);
}

// With an empty password no AUTH is sent, so SCAN itself is answered with NOAUTH. A wrong password
// is refused at AUTH already, yet both surface as a scan failure.
INSTANTIATE_TEST_SUITE_P(
    Failures, ScanFailureTest,
    testing::Values(ScanFailureCase{"RedisStopped", "", true, ""},
                    ScanFailureCase{"NoPasswordGiven", "", false, "NOAUTH Authentication required"},
                    ScanFailureCase{"PasswordRefused", "wrong", false, "WRONGPASS"}),
    [](const auto& info) { return info.param.name; });

// Against the scripted peer: the exact commands, the cursor followed to 0 with a key listed
// twice visited once, and literal score texts kept as sent.
struct CommandCase {
  std::string name;
  Reader reader;
  // Lower case, as the reader sends it; it also selects the peer's scripted reply.
  std::string fetch_word;
  std::string pattern;
  // What follows the key in the fetch command.
  std::vector<std::string> fetch_args;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class ReaderCommandTest : public testing::TestWithParam<CommandCase> {};

// The first scan reply gives cursor 17 with keys a and b, the second cursor 0 with b and c, so b
// is listed twice but fetched once. The expected list also fixes the order: both scans come before
// the first fetch.
TEST_P(ReaderCommandTest, SendsTheExactCommands) {
  const CommandCase& c = GetParam();
  // Members and scores alternate in this flat reply. The first score is too large for a double to
  // hold exactly and the second is in exponent form, so converting either to a number and back
  // could change its text.
  const std::string members =
      "*4\r\n$2\r\n/a\r\n$19\r\n9223372036854775807\r\n$2\r\n/b\r\n$6\r\n1.5e+6\r\n";
  ScriptedRespPeer peer({
      {"SCAN",
       {Action::Reply("*2\r\n$2\r\n17\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n"),
        Action::Reply("*2\r\n$1\r\n0\r\n*2\r\n$1\r\nb\r\n$1\r\nc\r\n")}},
      {c.fetch_word, {Action::Reply(members)}},
  });
  // The temporary pool lives until the end of the full expression, so it lasts for the whole of
  // Read.
  Visits visits = Read(c.reader, *conf::newPool(peer.address(), ""), kDay);

  const MemberScores want_members = {{"/a", "9223372036854775807"}, {"/b", "1.5e+6"}};
  EXPECT_EQ(visits, (Visits{{"a", want_members}, {"b", want_members}, {"c", want_members}}));
  std::vector<std::vector<std::string>> want = {
      {"scan", "0", "match", c.pattern, "count", "10000"},
      {"scan", "17", "match", c.pattern, "count", "10000"}};
  for (const char* key : {"a", "b", "c"}) {
    std::vector<std::string> fetch = {c.fetch_word, key};
    fetch.insert(fetch.end(), c.fetch_args.begin(), c.fetch_args.end());
    want.push_back(fetch);
  }
  std::vector<std::vector<std::string>> got;
  for (const auto& command : peer.Commands()) got.push_back(command.words);
  EXPECT_EQ(got, want);
}

// Duration selects by score, from +inf down to 200000, while Counter selects by rank, 0 to 300.
// Both ends are included in each.
INSTANTIATE_TEST_SUITE_P(Readers, ReaderCommandTest,
                         testing::Values(CommandCase{"Duration",
                                                     service::Duration,
                                                     "zrevrangebyscore",
                                                     "duration*20190102",
                                                     {"+inf", "200000", "withscores"}},
                                         CommandCase{"Counter",
                                                     service::Counter,
                                                     "zrevrange",
                                                     "counter*20190102",
                                                     {"0", "300", "withscores"}}),
                         [](const auto& info) { return info.param.name; });

// The peer closes the connection at the first fetch. The fetch for b then fails with the same
// text, and both keys are still visited, with empty lists.
TEST(ReaderFaultTest, BrokenConnectionFailsEveryRemainingFetch) {
  ScriptedRespPeer peer({
      {"SCAN", {Action::Reply("*2\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n")}},
      {"ZREVRANGEBYSCORE", {Action::Close()}},
  });
  CapturedStdout out;
  Visits visits = Read(service::Duration, *conf::newPool(peer.address(), ""), kDay);
  // Taken before the checks, so that their failure messages go to the real output.
  const std::string text = out.Text();
  EXPECT_EQ(visits, (Visits{{"a", {}}, {"b", {}}}));
  const std::string message =
      "获取出错了redis: read from " + peer.address() + ": connection closed by the server";
  // One message for each key, with no separator or line end between them.
  EXPECT_EQ(text, message + message);
}

struct ShapeCase {
  std::string name;
  std::string scan_reply;
  // Keys that reach the visitor before the fault is raised.
  std::vector<std::string> visited;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ScanShapeTest : public testing::TestWithParam<ShapeCase> {};

// A malformed scan reply raises like a failed scan, but prints nothing beforehand.
TEST_P(ScanShapeTest, WrongShapeRaisesWithoutMessage) {
  ScriptedRespPeer peer({{"SCAN", {Action::Reply(GetParam().scan_reply)}},
                         {"ZREVRANGEBYSCORE", {Action::Reply("*0\r\n")}}});
  std::unique_ptr<platform::redis::Pool> pool = conf::newPool(peer.address(), "");
  CapturedStdout out;
  std::vector<std::string> visited;
  EXPECT_THROW(service::Duration(
                   *pool, kDay,
                   [&](const std::string& key, const MemberScores&) { visited.push_back(key); }),
               std::runtime_error);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(visited, GetParam().visited);
}

// In KeyNotBulk the integer 5 stands between two valid keys: a is visited before the fault and b
// is not reached, so the keys are checked one by one during the visits. The other two cases fail
// before any key.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ScanShapeTest,
    testing::Values(
        ShapeCase{"OneElement", "*1\r\n$1\r\n0\r\n", {}},
        ShapeCase{"KeysNotAnArray", "*2\r\n$1\r\n0\r\n$1\r\nk\r\n", {}},
        ShapeCase{"KeyNotBulk", "*2\r\n$1\r\n0\r\n*3\r\n$1\r\na\r\n:5\r\n$1\r\nb\r\n", {"a"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
