// Feeds arbitrary bytes, as a report's day, a setting's address or a report body may hold them,
// through the mail composer and checks what reaches the wire:
//  - an address that IsAddrSpec accepts fits into "MAIL FROM:<...>" as one plain-ASCII line;
//  - EncodeHeaderValue gives printable ASCII only, encoded words of at most 75 characters that
//    decode back to the input, cut only where a character of the input ends;
//  - the quoted-printable body has lines of at most 76 characters and decodes back to the
//    input, its line ends as CRLF;
//  - the DATA payload is the same whatever size of pieces it is asked for in, and no line of
//    it is a lone "." before the end;
//  - with an HTML alternative, no part's content holds a boundary's delimiter line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/utf8.hpp"
#include "platform/mail/mime.hpp"

namespace {

using platform::mail::DataWriter;

void Check(bool condition) {
  if (!condition) std::abort();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();
}

class UtcZone final : public platform::base::TimeZone {
 public:
  platform::base::CivilTime ToLocal(platform::base::TimePoint when) const override {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    return platform::base::CivilTimeOf(tm);
  }
};

void CheckAddress(std::string_view input) {
  if (!platform::mail::IsAddrSpec(input)) return;
  Check(input.find('@') != std::string_view::npos);
  for (char c : input) {
    const auto u = static_cast<unsigned char>(c);
    Check(u > 0x20 && u < 0x7F && c != '<' && c != '>' && c != ',');
  }
}

void CheckHeaderValue(std::string_view input) {
  const std::string encoded = platform::mail::EncodeHeaderValue(input);
  bool plain = true;
  for (char c : input) {
    const auto u = static_cast<unsigned char>(c);
    plain = plain && (c == '\t' || (u >= 0x20 && u <= 0x7E));
  }
  if (plain) {
    Check(encoded == input);
    return;
  }
  // Where the encoder may end a word: after each character, a malformed byte counting alone.
  std::set<size_t> ends;
  for (size_t at = 0; at < input.size();) {
    at += std::max<size_t>(1, platform::base::MultiByteRuneLength(input.substr(at)));
    ends.insert(at);
  }
  constexpr std::string_view kOpen = "=?UTF-8?q?";
  constexpr std::string_view kClose = "?=";
  std::string decoded;
  std::string_view rest = encoded;
  for (bool first = true; !rest.empty(); first = false) {
    if (!first) {
      Check(rest.front() == ' ');
      rest.remove_prefix(1);
    }
    Check(rest.starts_with(kOpen));
    const size_t close = rest.find(kClose, kOpen.size());
    Check(close != std::string_view::npos);
    const std::string_view text = rest.substr(kOpen.size(), close - kOpen.size());
    Check(close + kClose.size() <= 75);
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      Check(c > 0x20 && c < 0x7F && c != '?');
      if (c == '_') {
        decoded += ' ';
      } else if (c == '=') {
        Check(i + 2 < text.size());
        decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
      } else {
        decoded += c;
      }
    }
    Check(ends.count(decoded.size()) != 0);
    rest.remove_prefix(close + kClose.size());
  }
  Check(decoded == input);
}

// The input with each CR, LF and CRLF as CRLF: what the body encodes to, once decoded.
std::string WithCrlf(std::string_view input) {
  std::string out;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' || input[i] == '\n') {
      if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += input[i];
    }
  }
  return out;
}

void CheckQuotedPrintable(std::string_view input) {
  const std::string encoded = platform::mail::EncodeQuotedPrintable(input);
  std::string decoded;
  size_t line_length = 0;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '\r') {
      Check(i + 1 < encoded.size() && encoded[i + 1] == '\n');
      decoded += "\r\n";
      ++i;
      line_length = 0;
      continue;
    }
    Check(c == '\t' || (c >= 0x20 && c < 0x7F));
    if (c == '=') {
      Check(i + 2 < encoded.size());
      if (encoded[i + 1] == '\r') {  // soft break
        Check(encoded[i + 2] == '\n');
        Check(++line_length <= 76);
        i += 2;
        line_length = 0;
        continue;
      }
      decoded += static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]));
      i += 2;
      line_length += 3;
    } else {
      decoded += c;
      ++line_length;
    }
    Check(line_length <= 76);
  }
  Check(decoded == WithCrlf(input));
}

void CheckPayload(std::string_view input, size_t chunk) {
  const UtcZone zone;
  const platform::mail::Message message{
      .from = "f@x.com", .to = {"a@x.com"}, .subject = "s", .body = input};
  const std::string whole =
      platform::mail::DotStuff(platform::mail::ComposeHeaders(message, {}, zone) +
                               platform::mail::EncodeQuotedPrintable(input));
  DataWriter writer(message, {}, zone);
  std::string pieces;
  std::string piece;
  for (bool more = true; more;) {
    piece.clear();
    more = writer.Next(piece, chunk);
    pieces += piece;
  }
  Check(pieces == whole);
  Check(pieces.ends_with("\r\n.\r\n"));
  Check(pieces.find("\r\n.\r\n") == pieces.size() - 5);
}

// The input as the text, the HTML and an image of a multipart mail: the boundaries' delimiter
// lines appear exactly where the composer puts them, never inside a part, and the payload is
// the same whatever the size of its pieces.
void CheckMultipart(std::string_view input, size_t chunk) {
  const UtcZone zone;
  const platform::mail::HtmlAlternative html{.html = std::string(input),
                                             .images = {{"c@m", "image/png", std::string(input)}}};
  const platform::mail::Message message{
      .from = "f@x.com", .to = {"a@x.com"}, .subject = "s", .body = input, .html = &html};
  auto payload = [&](size_t size) {
    DataWriter writer(message, {}, zone);
    std::string out;
    std::string piece;
    for (bool more = true; more;) {
      piece.clear();
      more = writer.Next(piece, size);
      out += piece;
    }
    return out;
  };
  const std::string pieces = payload(chunk);
  Check(pieces == payload(1 << 20));
  size_t delimiters = 0;
  for (size_t at = pieces.find("\r\n--=_"); at != std::string::npos;
       at = pieces.find("\r\n--=_", at + 1)) {
    ++delimiters;
  }
  Check(pieces.find("=_") == pieces.find("=_mirabelt_alternative\""));
  // The text part's open (after the header's empty line), the related part, its open, the
  // image, and the two closes.
  Check(delimiters == 6);
  Check(pieces.find("\r\n.\r\n") == pieces.size() - 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckAddress(input);
  CheckHeaderValue(input);
  CheckQuotedPrintable(input);
  CheckPayload(input, input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 97);
  CheckMultipart(input, input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 97);
  return 0;
}
