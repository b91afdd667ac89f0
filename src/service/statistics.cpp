/*
 * Reads one day's sorted sets from Redis and passes each to a visitor. The two public readers
 * differ only in the KeyQuery they give to VisitDayKeys, which does the rest on one pooled
 * connection. It sets the deadline before the first command, lists the keys to the end of the
 * cursor, then fetches and visits them one at a time.
 */
#include "service/statistics.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/redis/connection.hpp"
#include "platform/redis/pool.hpp"

namespace service {
namespace {

using platform::redis::Arg;
using platform::redis::Reply;

// A hint for the work done per call, not a page size: a reply may hold more keys, fewer or none,
// so only the cursor tells when to stop.
constexpr int64_t kScanCount = 10000;
// Both the cursor that starts a scan and the one that ends it, hence the do-while in ScanKeys.
constexpr std::string_view kScanDone = "0";
constexpr int64_t kSlowMicros = 200000;
constexpr int64_t kTopRankLast = 300;

// What sets the two readers apart: the key pattern's prefix and the per-key fetch.
struct KeyQuery {
  std::string_view pattern_prefix;
  std::string_view fetch_command;
  std::array<Arg, 3> fetch_args;  // after the key
};

[[noreturn]] void AbandonScan(const std::string& why) {
  throw std::runtime_error("Scan 扫描key出错" + why);
}

// Every key matching `pattern`, each once, in the order first listed. A key element that is not
// a bulk string is kept in place, for the visiting loop to stop at.
std::vector<Reply> ScanKeys(platform::redis::Connection& connection, const std::string& pattern) {
  std::vector<Reply> keys;
  // SCAN may return the same key more than once.
  std::unordered_set<std::string> seen;
  std::string cursor(kScanDone);
  do {
    auto reply = platform::redis::ToArray(
        connection.Do("scan", {cursor, "match", pattern, "count", kScanCount}));
    if (!reply) {
      platform::log::Print("Scan 扫描key出错" + reply.error().text);
      AbandonScan(reply.error().text);
    }
    std::vector<Reply>& parts = *reply;
    if (parts.size() < 2 || parts[1].kind != Reply::Kind::kArray) {
      AbandonScan("redis: scan reply is not a cursor and a key list");
    }
    if (parts[0].kind != Reply::Kind::kBulk) AbandonScan("redis: scan cursor is not a bulk string");
    cursor = std::move(parts[0].text);
    for (Reply& key : parts[1].elements) {
      // The kind is tested first, so elements that are not bulk strings skip the set. insert
      // copies the text, which leaves the key whole for the move below.
      if (key.kind != Reply::Kind::kBulk || seen.insert(key.text).second) {
        keys.push_back(std::move(key));
      }
    }
  } while (cursor != kScanDone);
  return keys;
}

void VisitDayKeys(platform::redis::Pool& pool, const KeyQuery& query, const std::string& day,
                  const Visitor& fun, Deadline deadline) {
  platform::redis::PooledConnection connection = pool.Get();
  connection->SetDeadline(deadline);
  std::string pattern(query.pattern_prefix);
  pattern += day;
  const std::vector<Reply> keys = ScanKeys(*connection, pattern);
  for (const Reply& key : keys) {
    // Keys listed before this one have already been visited when this throws.
    if (key.kind != Reply::Kind::kBulk) {
      AbandonScan("redis: scan key is a " + std::string(platform::redis::KindName(key.kind)));
    }
    const std::array<Arg, 4> args{key.text, query.fetch_args[0], query.fetch_args[1],
                                  query.fetch_args[2]};
    auto members = platform::redis::ToMemberScores(connection->Do(query.fetch_command, args));
    if (!members) {
      platform::log::Print("获取出错了" + members.error().text);
      fun(key.text, platform::redis::MemberScores{});
      continue;
    }
    fun(key.text, *members);
  }
}

}  // namespace

void Duration(platform::redis::Pool& pool, const std::string& day, const Visitor& fun,
              Deadline deadline) {
  // The command takes the maximum first, and both bounds are inclusive: a score of 200000 is
  // returned, 199999 is not.
  static const KeyQuery kQuery{
      "duration*", "zrevrangebyscore", {"+inf", kSlowMicros, "withscores"}};
  VisitDayKeys(pool, kQuery, day, fun, deadline);
}

void Counter(platform::redis::Pool& pool, const std::string& day, const Visitor& fun,
             Deadline deadline) {
  static const KeyQuery kQuery{"counter*", "zrevrange", {0, kTopRankLast, "withscores"}};
  VisitDayKeys(pool, kQuery, day, fun, deadline);
}

}  // namespace service
