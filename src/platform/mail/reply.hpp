#pragma once
// SMTP replies as the server sends them (RFC 5321 section 4.2): lines "ddd-text" continue a
// reply, a line "ddd text" or "ddd" ends it, and every line of one reply carries the same code.
// ReplyParser takes one line at a time (without its line end) and bounds what it buffers.
//
// Thread safety: a ReplyParser belongs to one connection; the functions are pure.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace platform::mail {

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, after the code and separator

  // "<code> <line 1> / <line 2> ...", for error texts.
  std::string Describe() const;
};

class ReplyParser {
 public:
  // Total text of one reply beyond which Push fails.
  static constexpr size_t kMaxReplyBytes = 64 * 1024;

  // The reply that `line` completes, nullopt while more lines are due, or an error for a
  // malformed line (after which the parser starts afresh).
  base::Result<std::optional<Reply>> Push(std::string_view line);

 private:
  std::optional<Reply> partial_;
  size_t bytes_ = 0;
};

// The extensions of an EHLO reply: keyword (upper case) to its parameter text; the first line,
// the server's greeting, is skipped.
std::map<std::string, std::string> ParseExtensions(const Reply& ehlo_reply);

}  // namespace platform::mail
