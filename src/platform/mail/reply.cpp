/*
 * Turns the lines of a server's answers into whole replies and reads the extension list out of
 * one. Push keeps an unfinished reply and its byte count between calls, so lines must be handed
 * over in the order received. Completing a reply clears that state, as does an error, and the next
 * line then starts a new reply.
 */
#include "platform/mail/reply.hpp"

#include <cctype>

#include "platform/base/ascii.hpp"

namespace platform::mail {

std::string Reply::Describe() const {
  std::string out = std::to_string(code);
  for (size_t i = 0; i < lines.size(); ++i) {
    out += i == 0 ? " " : " / ";
    out += lines[i];
  }
  return out;
}

base::Result<std::optional<Reply>> ReplyParser::Push(std::string_view line) {
  auto fail = [&](std::string_view why) -> base::Error {
    partial_.reset();
    bytes_ = 0;
    return base::Error{"smtp: malformed reply line (" + std::string(why) + ")"};
  };
  if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2]))) {
    return fail("no reply code");
  }
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (code < 200 || code > 599) return fail("code out of range");
  bool last = true;
  if (line.size() > 3) {
    if (line[3] == '-') {
      last = false;
    } else if (line[3] != ' ') {
      return fail("bad separator");
    }
  }
  if (partial_ && partial_->code != code) return fail("code changed within a reply");
  // The count covers code and separator as well as text, and is checked before the line is stored.
  bytes_ += line.size();
  if (bytes_ > kMaxReplyBytes) return fail("reply too long");
  if (!partial_) partial_.emplace().code = code;
  partial_->lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
  if (!last) return std::optional<Reply>();
  // Moving from an optional leaves it engaged; without the reset the next reply would be compared
  // with this one's code.
  std::optional<Reply> done = std::move(partial_);
  partial_.reset();
  bytes_ = 0;
  return done;
}

std::map<std::string, std::string> ParseExtensions(const Reply& ehlo_reply) {
  std::map<std::string, std::string> extensions;
  for (size_t i = 1; i < ehlo_reply.lines.size(); ++i) {
    const std::string& text = ehlo_reply.lines[i];
    const size_t blank = text.find(' ');
    std::string keyword = text.substr(0, blank);
    for (char& c : keyword) c = base::AsciiUpper(c);
    if (keyword.empty()) continue;
    // "size 1000" is stored as "SIZE" with "1000"; a repeated keyword keeps its last parameters.
    extensions[keyword] = blank == std::string::npos ? "" : text.substr(blank + 1);
  }
  return extensions;
}

}  // namespace platform::mail
