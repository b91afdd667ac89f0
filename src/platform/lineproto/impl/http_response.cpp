/*
 * Reads an answer piece by piece, whatever the split of the input. Feed loops over the phases,
 * each taking bytes from the front of the input, until the input is used up or the state leaves
 * kIncomplete. Line phases go through TakeLine, which carries a partial line in line_; HeadLine
 * gathers the fields, and EndOfHead decides from them how the body is delimited. Body phases hand
 * their bytes to KeepBody. The caller must report a closed connection through FinishAtEof, the one
 * place where a body without length or chunking completes.
 */
#include "platform/lineproto/impl/http_response.hpp"

#include <algorithm>
#include <utility>

#include "platform/base/ascii.hpp"

namespace platform::lineproto::impl {
namespace {

using base::EqualsIgnoreAsciiCase;

// A chunk-size line holds a hexadecimal size and perhaps extensions; nothing sane is longer.
constexpr size_t kMaxChunkLine = 1024;
// 16 hexadecimal digits fill 64 bits.
constexpr size_t kMaxChunkSizeDigits = 16;
// The largest 19-digit number, 10^19 - 1, is below 2^64 (about 1.8 * 10^19), so ParseDecimal
// cannot overflow; 20 digits could.
constexpr size_t kMaxLengthDigits = 19;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Blanks are not token characters, so "Content-Length : 5" is refused for the blank before its
  // colon.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Calls `f` with each comma-separated, trimmed element of a list-valued field.
template <typename F>
void ForEachListElement(std::string_view value, F f) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view element = Trim(value.substr(0, comma));
    // Empty elements, as in "a,,b", are skipped.
    if (!element.empty()) f(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Takes digits alone: a sign, an inner blank or a list such as "5, 5" fails. `out` is written only
// on success.
bool ParseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > kMaxLengthDigits) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns the new state so that a caller can fail and return in one statement.
HttpResponseParser::State HttpResponseParser::Fail(std::string text) {
  error_ = std::move(text);
  keep_alive_ = false;
  return state_ = State::kMalformed;
}

// On success `line` views either the input or line_, so it must be used before line_ is cleared.
// The caller has to clear line_ after each whole line, or the next one would be appended to it.
// "HTTP/1.1 2" followed by "04\r\n" gives "HTTP/1.1 204".
bool HttpResponseParser::TakeLine(std::string_view& bytes, std::string_view& line) {
  const size_t newline = bytes.find('\n');
  if (newline == std::string_view::npos) {
    line_.append(bytes);
    bytes = {};
    return false;
  }
  if (line_.empty()) {
    line = bytes.substr(0, newline);
  } else {
    line_.append(bytes.substr(0, newline));
    line = line_;
  }
  bytes.remove_prefix(newline + 1);
  // The CR is looked for after joining, so a CR and LF split between two feeds still end one line.
  // A bare LF is accepted too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

void HttpResponseParser::KeepBody(std::string_view bytes) {
  // Counts dropped bytes as well, so body_size() above body().size() tells that the body was cut.
  body_size_ += bytes.size();
  if (body_.size() < limits_.max_kept_body) {
    body_.append(bytes.substr(0, limits_.max_kept_body - body_.size()));
  }
}

HttpResponseParser::State HttpResponseParser::Feed(std::string_view bytes) {
  if (!bytes.empty()) started_ = true;
  if (state_ != State::kIncomplete) {
    extra_bytes_ += bytes.size();
    return state_;
  }
  while (state_ == State::kIncomplete && !bytes.empty()) {
    switch (phase_) {
      case Phase::kHead:
      case Phase::kTrailer: {
        std::string_view line;
        const bool whole = TakeLine(bytes, line);
        // For an unfinished line this is all of line_ so far, so an endless line fails as well.
        // head_bytes_ grows only once the line is whole, or the carried part would be counted
        // twice.
        const size_t length = whole ? line.size() + 1 : line_.size();
        if (head_bytes_ + length > limits_.max_head) {
          return Fail("answer head longer than " + std::to_string(limits_.max_head) + " bytes");
        }
        if (!whole) break;
        head_bytes_ += length;
        if (phase_ == Phase::kHead) {
          // The result is dropped because HeadLine reports through state_ and phase_. After the
          // empty line the loop carries on with the rest of `bytes` in the phase EndOfHead chose.
          HeadLine(line);
        } else if (line.empty()) {
          // Trailer fields before this empty line are read and ignored.
          state_ = State::kDone;
        }
        line_.clear();
        break;
      }
      case Phase::kFixedBody:
      case Phase::kChunkData: {
        // The minimum is taken in 64 bits because remaining_ may exceed size_t; the result is at
        // most bytes.size(), so the cast loses nothing. remaining_ is above zero on entry:
        // EndOfHead finishes a zero length itself, and a zero chunk goes to the trailer.
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>(remaining_, static_cast<uint64_t>(bytes.size())));
        KeepBody(bytes.substr(0, n));
        bytes.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) {
          if (phase_ == Phase::kFixedBody) {
            state_ = State::kDone;
          } else {
            phase_ = Phase::kChunkDataEnd;
          }
        }
        break;
      }
      case Phase::kChunkSize:
      case Phase::kChunkDataEnd: {
        std::string_view line;
        const bool whole = TakeLine(bytes, line);
        if ((whole ? line.size() : line_.size()) > kMaxChunkLine) {
          return Fail("chunk size line too long");
        }
        if (!whole) break;
        if (phase_ == Phase::kChunkDataEnd) {
          // The CRLF that closes a chunk's data reads as an empty line; anything else means the
          // data did not match its announced size.
          if (!line.empty()) return Fail("chunk not ended by CRLF");
          phase_ = Phase::kChunkSize;
          line_.clear();
          break;
        }
        // Extensions after ';' are ignored: "1a;x=y" is read as 1 * 16 + 10 = 26 bytes.
        std::string_view size = Trim(line.substr(0, line.find(';')));
        if (size.empty() || size.size() > kMaxChunkSizeDigits) return Fail("bad chunk size");
        uint64_t value = 0;
        for (char c : size) {
          const int digit = HexValue(c);
          if (digit < 0) return Fail("bad chunk size");
          value = value * 16 + static_cast<uint64_t>(digit);
        }
        line_.clear();
        if (value == 0) {
          phase_ = Phase::kTrailer;
        } else {
          remaining_ = value;
          phase_ = Phase::kChunkData;
        }
        break;
      }
      case Phase::kToEof:
        KeepBody(bytes);
        bytes = {};
        break;
    }
  }
  // Counts what followed the end of the answer within the same feed.
  if (state_ != State::kIncomplete) extra_bytes_ += bytes.size();
  return state_;
}

HttpResponseParser::State HttpResponseParser::HeadLine(std::string_view line) {
  if (!status_line_seen_) {
    // "HTTP/1.1 204 No Content": version, a three-digit status, an optional reason.
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
        line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
      return Fail("not an HTTP/1.x status line");
    }
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
      if (line[i] < '0' || line[i] > '9') return Fail("not an HTTP/1.x status line");
      status = status * 10 + (line[i] - '0');
    }
    if (status < 100) return Fail("not an HTTP/1.x status line");
    status_ = status;
    http10_ = line[7] == '0';
    // The shortest accepted line has 12 characters and no reason, so substr(13) is reached only
    // when a blank stands at index 12.
    reason_ = std::string(Trim(line.size() > 12 ? line.substr(13) : std::string_view()));
    status_line_seen_ = true;
    return state_;
  }
  if (line.empty()) return EndOfHead();
  if (line.front() == ' ' || line.front() == '\t') return Fail("folded header field");
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail("header field without a name");
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return Fail("bad header field name");
  const std::string_view value = Trim(line.substr(colon + 1));
  if (EqualsIgnoreAsciiCase(name, "Content-Length")) {
    uint64_t length = 0;
    if (!ParseDecimal(value, length)) return Fail("bad Content-Length");
    // Until the head ends, remaining_ holds the length already announced, so repeated fields with
    // equal values pass.
    if (has_length_ && length != remaining_) return Fail("conflicting Content-Length fields");
    has_length_ = true;
    remaining_ = length;
  } else if (EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) {
    // Only a final "chunked" delimits the body; any other coding runs to the end of the stream.
    transfer_encoding_ = true;
    // Each element overwrites the flag, so the last one decides, across repeated fields too:
    // "gzip, chunked" sets it and "chunked, gzip" clears it.
    ForEachListElement(value, [&](std::string_view coding) {
      chunked_ = EqualsIgnoreAsciiCase(coding, "chunked");
    });
  } else if (EqualsIgnoreAsciiCase(name, "Connection")) {
    ForEachListElement(value, [&](std::string_view option) {
      if (EqualsIgnoreAsciiCase(option, "close")) connection_close_ = true;
      if (EqualsIgnoreAsciiCase(option, "keep-alive")) connection_keep_alive_ = true;
    });
  } else if (EqualsIgnoreAsciiCase(name, "Content-Type")) {
    content_type_ = std::string(value);
  } else if (EqualsIgnoreAsciiCase(name, "X-Influxdb-Error")) {
    influx_error_ = std::string(value.substr(0, limits_.max_kept_body));
  }
  return state_;
}

HttpResponseParser::State HttpResponseParser::EndOfHead() {
  if (status_ < 200) {
    if (status_ == 101) return Fail("unexpected protocol switch");
    // An interim answer: the real one follows.
    status_line_seen_ = false;
    // Fields of the interim answer must not frame the real one. head_bytes_ is kept, so interim
    // answers and the final head share max_head.
    has_length_ = chunked_ = transfer_encoding_ = false;
    connection_close_ = connection_keep_alive_ = false;
    remaining_ = 0;
    content_type_.clear();
    influx_error_.clear();
    return state_;
  }
  // A body framed by both fields may have been smuggled: Transfer-Encoding wins, and the
  // connection is not trusted with another request.
  if (transfer_encoding_ && has_length_) connection_close_ = true;
  // "close" wins when both options were sent.
  keep_alive_ = http10_ ? connection_keep_alive_ && !connection_close_ : !connection_close_;
  // This comes before the framing fields are looked at, so a 204 with a Content-Length does not
  // wait for a body.
  if (status_ == 204 || status_ == 304) return state_ = State::kDone;
  if (chunked_) {
    phase_ = Phase::kChunkSize;
  } else if (has_length_ && !transfer_encoding_) {
    phase_ = Phase::kFixedBody;
    // Must finish here: the body phase runs only when more bytes come, and none may follow.
    if (remaining_ == 0) state_ = State::kDone;
  } else {
    phase_ = Phase::kToEof;
    keep_alive_ = false;
  }
  return state_;
}

HttpResponseParser::State HttpResponseParser::FinishAtEof() {
  if (state_ != State::kIncomplete) return state_;
  if (phase_ == Phase::kToEof) {
    keep_alive_ = false;
    return state_ = State::kDone;
  }
  // This also applies when nothing arrived at all; started() tells the two cases apart.
  return Fail("connection closed mid-answer");
}

}  // namespace platform::lineproto::impl
