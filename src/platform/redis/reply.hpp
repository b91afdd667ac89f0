#pragma once
// RESP version 2 reply values and the two conversions the statistics readers apply to them:
// a reply to a list of values (ToArray) and a reply to a member-score map (ToMemberScores).
//
// A Reply is a plain value, copied out of the client library's own reply, so it owns its bytes
// and can outlive the connection that read it. All functions here are pure and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"

namespace platform::redis {

struct Reply {
  enum class Kind { kStatus, kError, kInteger, kBulk, kNil, kArray };

  Kind kind = Kind::kNil;
  std::string text;             // kStatus, kError, kBulk: the bytes as received
  int64_t integer = 0;          // kInteger
  std::vector<Reply> elements;  // kArray, in the order received
};

// "status", "error", "integer", "bulk string", "nil", "array".
std::string_view KindName(Reply::Kind kind);

// Member text and score text, in the order the server returned the members (highest score
// first for the reverse range commands). A member that occurs twice keeps its first place and
// the later score.
using MemberScores = std::vector<std::pair<std::string, std::string>>;

// The elements of an array reply, in order. An error passes through; an error reply gives the
// server's text; a nil reply and any other kind give an error naming the kind received.
base::Result<std::vector<Reply>> ToArray(base::Result<Reply> reply);

// The pairs of an array reply read as member, score, member, score... Errors: those of ToArray,
// an odd number of elements, and a member or score that is not a bulk string (no partial map).
base::Result<MemberScores> ToMemberScores(base::Result<Reply> reply);

}  // namespace platform::redis
