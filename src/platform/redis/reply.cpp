/*
 * Turns reply trees into the shapes callers want, moving strings and vectors out of the reply
 * instead of copying them. ToMemberScores builds on ToArray, so transport errors and error replies
 * take the same path through both.
 */
#include "platform/redis/reply.hpp"

#include <unordered_map>

namespace platform::redis {

using base::Error;
using base::Result;

namespace {
// With 32 pairs (64 elements) repeated members are found by scanning; from 33 pairs on, by hash.
constexpr size_t kLinearLookLimit = 32;  // pairs
}  // namespace

std::string_view KindName(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::kStatus:
      return "status";
    case Reply::Kind::kError:
      return "error";
    case Reply::Kind::kInteger:
      return "integer";
    case Reply::Kind::kBulk:
      return "bulk string";
    case Reply::Kind::kNil:
      return "nil";
    case Reply::Kind::kArray:
      return "array";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

Result<std::vector<Reply>> ToArray(Result<Reply> reply) {
  if (!reply) return reply.error();
  switch (reply->kind) {
    case Reply::Kind::kArray:
      return std::move(reply->elements);
    case Reply::Kind::kError:
      return Error{std::move(reply->text)};
    case Reply::Kind::kNil:
      return Error{"redis: nil reply where an array was expected"};
    default:
      return Error{"redis: unexpected reply kind " + std::string(KindName(reply->kind)) +
                   " where an array was expected"};
  }
}

Result<MemberScores> ToMemberScores(Result<Reply> reply) {
  Result<std::vector<Reply>> values = ToArray(std::move(reply));
  if (!values) return values.error();
  std::vector<Reply>& elements = *values;
  if (elements.size() % 2 != 0) {
    return Error{"redis: member-score reply has an odd number of elements (" +
                 std::to_string(elements.size()) + ")"};
  }
  // Every element is checked before the first string is moved, so a bad kind near the end yields
  // an error and no partly built result.
  for (const Reply& element : elements) {
    if (element.kind != Reply::Kind::kBulk) {
      return Error{"redis: member-score reply holds a " + std::string(KindName(element.kind)) +
                   " where a bulk string was expected"};
    }
  }
  const size_t pairs = elements.size() / 2;
  MemberScores out;
  out.reserve(pairs);  // no reallocation below: the views into `out` stay valid
  // Small replies (the usual case) find a repeated member by a linear look, larger ones by a
  // hash of views into `out`.
  std::unordered_map<std::string_view, size_t> place;
  const bool hashed = pairs > kLinearLookLimit;
  if (hashed) place.reserve(pairs);
  for (size_t i = 0; i < elements.size(); i += 2) {
    std::string& member = elements[i].text;
    std::string& score = elements[i + 1].text;
    // The position past the end means "not seen yet"; a match lowers it to the earlier entry. The
    // elements a, 1, b, 2, a, 3 give (a, 3), (b, 2).
    size_t at = out.size();
    if (hashed) {
      if (auto it = place.find(member); it != place.end()) at = it->second;
    } else {
      for (size_t j = 0; j < out.size(); ++j) {
        if (out[j].first == member) {
          at = j;
          break;
        }
      }
    }
    if (at < out.size()) {
      out[at].second = std::move(score);
      continue;
    }
    out.emplace_back(std::move(member), std::move(score));
    // The key views the string now stored in out, because member has been moved from. Here at is
    // still the index of the new entry.
    if (hashed) place.emplace(out.back().first, at);
  }
  return out;
}

}  // namespace platform::redis
