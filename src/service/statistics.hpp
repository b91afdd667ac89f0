#pragma once
// The statistics readers: for one day, every sorted set whose key matches "duration*<day>"
// (Duration) or "counter*<day>" (Counter), fetched key by key over one connection borrowed from
// the given pool and handed to a visitor.
//
// `day` is used unchanged in the key pattern; Redis matches it glob-style, so glob characters in
// it widen or narrow the pattern, and an empty day matches every day. The scan follows the
// cursor to its end, so every matching key of the database is visited exactly once, in the order
// the server first listed it. Within a key the members keep the server's order, highest first.
//
// With a deadline, no command runs past it: one that would fails with a time-out, like any other
// failure of its step (and the connection, broken, is not used again).
//
// Failures: a failed scan prints "Scan 扫描key出错" and the error to standard output (no line
// end) and throws std::runtime_error carrying the error; the visitor has not been called then.
// A failed fetch of one key prints "获取出错了" and the error (no line end) and visits the key
// with an empty map.
//
// Thread safety: runs may proceed in several threads at once, each on its own connection. The
// visitor is called synchronously in the caller's thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/redis/pool.hpp"
#include "platform/redis/reply.hpp"

namespace service {

// Called once per key, synchronously. The parameters keep the names the reports give them:
// `sysName` carries the whole key text (the system's name is its second ":"-field) and
// `durations` the key's members with their scores, which for the call-count report are counts.
using Visitor =
    std::function<void(const std::string& sysName, const platform::redis::MemberScores& durations)>;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Members scored 200000 or more, highest first.
void Duration(platform::redis::Pool& pool, const std::string& day, const Visitor& fun,
              Deadline deadline = std::nullopt);
// The members at ranks 0 to 300 by descending score (at most 301).
void Counter(platform::redis::Pool& pool, const std::string& day, const Visitor& fun,
             Deadline deadline = std::nullopt);

}  // namespace service
