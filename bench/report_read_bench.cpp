// One Duration run over 1,000 and 10,000 keys of 20 members each, against a bare hiredis loop
// that sends the same commands (the scan followed to its end, then one zrevrangebyscore per key)
// over one connection of its own per run. Each key count has a redis-server of its own, started
// and seeded here; the ratio ours / bare is printed after the table.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "redis_server.hpp"
#include "service/conf/redis_conf.hpp"
#include "service/statistics.hpp"

namespace {

constexpr const char* kDay = "20190102";
constexpr int kMembers = 20;
constexpr int kKeyCounts[] = {1000, 10000};

// Both benchmarks get the same server for a key count, so they read identical data. The first call
// for a count starts and seeds it; the static map then keeps it running until the process exits,
// which is why handing out a reference is sound.
testing_support::RedisServer& ServerFor(int keys) {
  static std::map<int, std::unique_ptr<testing_support::RedisServer>> servers;
  auto& server = servers[keys];
  if (!server) {
    server = std::make_unique<testing_support::RedisServer>();
    std::vector<std::vector<std::string>> seed;
    for (int k = 0; k < keys; ++k) {
      std::vector<std::string> argv = {"ZADD", "duration:sys" + std::to_string(k) + ":" + kDay};
      for (int m = 0; m < kMembers; ++m) {
        // The k % 1000 part stays below the step of 1000 between members, so scores within a key
        // are distinct and rise with m: k = 1234, m = 3 gives 203234. The lowest possible score is
        // 200000, the inclusive bound of the bare loop's query, so that query returns all 20
        // members.
        argv.push_back(std::to_string(200000 + 1000 * m + k % 1000));
        argv.push_back("/api/v1/resource/" + std::to_string(m));
      }
      seed.push_back(std::move(argv));
    }
    server->Pipeline(seed);
  }
  return *server;
}

void BM_Duration(benchmark::State& state) {
  testing_support::RedisServer& server = ServerFor(static_cast<int>(state.range(0)));
  // Built before the timed loop, so creating the pool is not measured.
  const std::unique_ptr<platform::redis::Pool> pool = conf::newPool(server.address(), "");
  size_t members = 0;
  for (auto _ : state) {
    service::Duration(*pool, kDay, [&](const std::string&, const platform::redis::MemberScores& m) {
      members += m.size();
    });
  }
  benchmark::DoNotOptimize(members);
}

struct ReplyFree {
  void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Takes at most 8 words, the size of the arrays; the longest command here, the scan, has 6. The
// arrays only borrow the strings of argv, which must outlive the call.
ReplyPtr Send(redisContext* c, const std::vector<std::string>& argv) {
  const char* words[8];
  size_t lens[8];
  for (size_t i = 0; i < argv.size(); ++i) {
    words[i] = argv[i].data();
    lens[i] = argv[i].size();
  }
  return ReplyPtr(
      static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), words, lens)));
}

void BM_BareHiredis(benchmark::State& state) {
  testing_support::RedisServer& server = ServerFor(static_cast<int>(state.range(0)));
  const std::string pattern = std::string("duration*") + kDay;
  size_t members = 0;
  for (auto _ : state) {
    redisContext* c = redisConnect("127.0.0.1", server.port());
    std::vector<std::string> keys;
    std::string cursor = "0";
    do {
      ReplyPtr scan = Send(c, {"scan", cursor, "match", pattern, "count", "10000"});
      // Copied out because the reply is freed at the end of each pass, while the loop condition
      // and the next scan still need the cursor. Only a cursor of "0" ends the scan; a page
      // without keys does not.
      cursor.assign(scan->element[0]->str, scan->element[0]->len);
      const redisReply* list = scan->element[1];
      for (size_t i = 0; i < list->elements; ++i) {
        keys.emplace_back(list->element[i]->str, list->element[i]->len);
      }
    } while (cursor != "0");
    for (const std::string& key : keys) {
      ReplyPtr reply = Send(c, {"zrevrangebyscore", key, "+inf", "200000", "withscores"});
      // Members and scores alternate in the flat reply, so 40 elements count as 20 members.
      members += reply->elements / 2;
    }
    redisFree(c);
  }
  benchmark::DoNotOptimize(members);
}

void KeyCounts(benchmark::internal::Benchmark* b) {
  for (int keys : kKeyCounts) b->Arg(keys);
}

// Both sides need the same arguments, since the reporter pairs their times by key count.
BENCHMARK(BM_Duration)->Apply(KeyCounts);
BENCHMARK(BM_BareHiredis)->Apply(KeyCounts);

class RatioReporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    TimesReporter::Finalize();
    std::printf("\n%-8s %14s %14s %8s\n", "keys", "Duration (ms)", "hiredis (ms)", "ratio");
    for (int keys : kKeyCounts) {
      const std::string arg = std::to_string(keys);
      const double ours = Get(arg, "BM_Duration").real_ns;
      const double base = Get(arg, "BM_BareHiredis").real_ns;
      // A zero time on either side drops the row, which also keeps the ratio's divisor nonzero.
      if (ours == 0 || base == 0) continue;
      std::printf("%-8d %14.2f %14.2f %8.2f\n", keys, ours / 1e6, base / 1e6, ours / base);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  constexpr int kRepetitions = 5;
  return bench::RunInterleaved(argc, argv, reporter, kRepetitions);
}
