#include "platform/mail/mime.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/base/quote.hpp"
#include "platform/base/utf8.hpp"

namespace platform::mail {
namespace {

constexpr size_t kHeaderBudget = 76;
constexpr size_t kContinuationBudget = 75;
constexpr size_t kMaxEncodedText = 63;  // between "=?UTF-8?q?" and "?="
constexpr size_t kQpLineContent = 75;   // characters before a soft break's "="
constexpr std::string_view kWordOpen = "=?UTF-8?q?";
constexpr std::string_view kWordClose = "?=";
constexpr std::string_view kCrlf = "\r\n";
constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kPlainTextPartHeaders =
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n";
constexpr std::string_view kHtmlPartHeaders =
    "Content-Type: text/html; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n";
constexpr size_t kBase64Line = 76;  // characters per line, CRLF excluded
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void AppendHexTriplet(std::string& out, unsigned char c) {
  out += '=';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Takes the bytes of one whole character, so its triplets stay together: C3 A9 gives "=C3=A9". A
// blank becomes "_", so a real "_" has to be written as a triplet.
std::string QEncodeCharacter(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '_';
    } else if (c > 0x20 && c <= 0x7E && c != '=' && c != '?' && c != '_') {
      out += ch;
    } else {
      AppendHexTriplet(out, c);
    }
  }
  return out;
}

// Writes `value` from the current budget on, breaking it at blanks as the folding rule asks;
// returns the budget left on the last line.
long WriteFoldedValue(std::string& out, std::string_view value, long budget) {
  while (static_cast<long>(value.size()) > budget) {
    size_t cut = std::string_view::npos;
    // Looks backwards for the last blank within the budget. "aaa bbb ccc" with 8 left is cut at
    // index 7, giving "aaa bbb", a fold and "ccc"; the fold's own blank replaces the one removed.
    for (long i = std::min<long>(budget, static_cast<long>(value.size())) - 1; i >= 0; --i) {
      if (value[i] == ' ') {
        cut = static_cast<size_t>(i);
        break;
      }
    }
    if (cut == std::string_view::npos) {
      // No blank fits, so the line may overrun up to a later one; a value without one goes out
      // unbroken, as a fold inside a word would add a blank to it.
      const size_t late = value.find(' ', kContinuationBudget);
      if (late == std::string_view::npos) break;
      cut = late;
    }
    out.append(value.substr(0, cut));
    out.append("\r\n ");
    value.remove_prefix(cut + 1);
    budget = kContinuationBudget;
  }
  out.append(value);
  return budget - static_cast<long>(value.size());
}

}  // namespace

// Printable ASCII and tabs pass unchanged; one other character turns the whole value into encoded
// words. The blanks between the words give WriteFoldedValue its break points, and mail readers
// drop them when decoding.
std::string EncodeHeaderValue(std::string_view value) {
  if (std::all_of(value.begin(), value.end(), [](char c) {
        return c == '\t' || IsPrintableAscii(static_cast<unsigned char>(c));
      })) {
    return std::string(value);
  }
  std::string out;
  std::string word;
  auto close_word = [&] {
    if (!out.empty()) out += ' ';
    out.append(kWordOpen).append(word).append(kWordClose);
    word.clear();
  };
  for (size_t at = 0; at < value.size();) {
    // A malformed sequence is encoded byte by byte, so the word stays valid whatever came in.
    const size_t length = std::max<size_t>(1, base::MultiByteRuneLength(value.substr(at)));
    const std::string encoded = QEncodeCharacter(value.substr(at, length));
    // With 60 characters in the word, a two-byte character (6 once encoded) would make 66, so it
    // opens a new word instead of being split.
    if (!word.empty() && word.size() + encoded.size() > kMaxEncodedText) close_word();
    word += encoded;
    at += length;
  }
  close_word();
  return out;
}

std::string FoldHeaderField(std::string_view name, const std::vector<std::string>& values) {
  std::string out(name);
  if (values.empty()) return out.append(":").append(kCrlf);
  out.append(": ");
  long budget = static_cast<long>(kHeaderBudget - name.size() - 2);
  for (size_t i = 0; i < values.size(); ++i) {
    // The budget is zero or negative once a line is full or a value has overrun it. The comma
    // stays on the old line, and the fold supplies the blank after it.
    if (budget < 1) {
      out.append(i == 0 ? "\r\n " : ",\r\n ");
      budget = kContinuationBudget;
    } else if (i != 0) {
      out.append(", ");
      budget -= 2;
    }
    budget = WriteFoldedValue(out, values[i], budget);
  }
  return out.append(kCrlf);
}

// Continues where the last call stopped and returns true while text remains. The limit is tested
// against all of `out` before each input character, so a soft break plus a triplet can pass it by
// up to 5 bytes.
bool QuotedPrintableWriter::Write(std::string& out, size_t limit) {
  while (at_ < text_.size() && out.size() < limit) {
    const auto c = static_cast<unsigned char>(text_[at_]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n') ++at_;
      ++at_;
      out.append(kCrlf);
      line_length_ = 0;
      continue;
    }
    ++at_;
    // at_ is already past c here. A blank or tab that ends a line becomes =20 or =09, because mail
    // transport may strip trailing white space.
    const bool at_break = at_ == text_.size() || text_[at_] == '\r' || text_[at_] == '\n';
    const bool literal =
        ((c == ' ' || c == '\t') && !at_break) || (c > 0x20 && c <= 0x7E && c != '=');
    const size_t width = literal ? 1 : 3;
    // At 74 a literal still fits, but a triplet would reach 77, so it moves whole to the next
    // line.
    if (line_length_ + width > kQpLineContent) {
      out.append("=\r\n");
      line_length_ = 0;
    }
    if (literal) {
      out += static_cast<char>(c);
    } else {
      AppendHexTriplet(out, c);
    }
    line_length_ += width;
  }
  return at_ < text_.size();
}

std::string EncodeQuotedPrintable(std::string_view text) {
  std::string out;
  QuotedPrintableWriter writer(text);
  while (writer.Write(out, std::string::npos)) {
  }
  return out;
}

std::string FormatDate(base::TimePoint when, const base::TimeZone& zone) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const base::CivilTime t = zone.ToLocal(when);
  // The sign is printed apart from the magnitude: -12600 seconds is 210 minutes, shown as -0330.
  const long offset_minutes =
      (t.utc_offset_seconds < 0 ? -t.utc_offset_seconds : t.utc_offset_seconds) / 60;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kWeekdays[t.weekday % 7], t.day, kMonths[(t.month + 11) % 12], t.year, t.hour,
                t.minute, t.second, t.utc_offset_seconds < 0 ? '-' : '+', offset_minutes / 60,
                offset_minutes % 60);
  return buffer;
}

std::string ComposeHeaders(const Message& message, base::TimePoint when,
                           const base::TimeZone& zone) {
  std::vector<std::string> to;
  to.reserve(message.to.size());
  for (const std::string& address : message.to) to.push_back(EncodeHeaderValue(address));
  std::string out = "Mime-Version: 1.0\r\n";
  out += FoldHeaderField("Date", {FormatDate(when, zone)});
  out += FoldHeaderField("From", {EncodeHeaderValue(message.from)});
  out += FoldHeaderField("To", to);
  out += FoldHeaderField("Subject", {EncodeHeaderValue(message.subject)});
  if (message.html != nullptr) {
    out.append("Content-Type: multipart/alternative; boundary=\"")
        .append(kAlternativeBoundary)
        .append("\"\r\n");
  } else {
    out += kPlainTextPartHeaders;
  }
  out += kCrlf;
  return out;
}

// Accepts a bare address; a display name or angle brackets fail. The split is at the first '@', so
// a second one lands in the domain and is refused there.
bool IsAddrSpec(std::string_view text) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  // Dot-atom: atoms of atext (RFC 5322 section 3.2.3) joined by single dots.
  static constexpr std::string_view kAtextSpecials = "!#$%&'*+-/=?^_`{|}~";
  bool atom_start = true;
  for (char c : local) {
    if (c == '.') {
      if (atom_start) return false;
      atom_start = true;
    } else if (IsAsciiAlnum(c) || kAtextSpecials.find(c) != std::string_view::npos) {
      atom_start = false;
    } else {
      return false;
    }
  }
  if (atom_start) return false;  // empty, or ends with a dot
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    const std::string_view literal = domain.substr(1, domain.size() - 2);
    return !literal.empty() && std::all_of(literal.begin(), literal.end(), [](char c) {
      return IsAsciiAlnum(c) || c == '.' || c == ':';
    });
  }
  // Labels of letters, digits and hyphens, none empty and none starting or ending with '-'.
  size_t label_length = 0;
  char previous = '.';
  for (char c : domain) {
    if (c == '.') {
      if (label_length == 0 || previous == '-') return false;
      label_length = 0;
    } else if (IsAsciiAlnum(c) || (c == '-' && label_length != 0)) {
      ++label_length;
    } else {
      return false;
    }
    previous = c;
  }
  return label_length != 0 && previous != '-';
}

// One malformed address fails the whole message. Recipients equal byte for byte are kept once, in
// first-seen order; an empty `to` gives an empty list, not an error.
base::Result<Envelope> MakeEnvelope(const Message& message) {
  auto malformed = [](std::string_view value) {
    return base::Error{"mail: malformed address " + base::Quote(value)};
  };
  if (!IsAddrSpec(message.from)) return malformed(message.from);
  Envelope envelope{message.from, {}};
  for (const std::string& recipient : message.to) {
    if (!IsAddrSpec(recipient)) return malformed(recipient);
    if (std::find(envelope.recipients.begin(), envelope.recipients.end(), recipient) ==
        envelope.recipients.end()) {
      envelope.recipients.push_back(recipient);
    }
  }
  return envelope;
}

// Doubles a dot that follows "\n", so that no text line can be taken for the lone dot ending the
// data. The state outlives the call: a "\n" closing one piece still counts for a "." opening the
// next.
void DotStuffer::Append(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    if (line_start_ && c == '.') out += '.';
    out += c;
    line_start_ = c == '\n';
    before_last_ = last_;
    last_ = c;
  }
}

void DotStuffer::Finish(std::string& out) {
  if (before_last_ != '\r' || last_ != '\n') out.append(kCrlf);
  out.append(".\r\n");
}

std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 8);
  DotStuffer stuffer;
  stuffer.Append(out, message);
  stuffer.Finish(out);
  return out;
}

bool Base64Writer::Write(std::string& out, size_t limit) {
  constexpr size_t kGroupsPerLine = kBase64Line / 4;
  while (at_ < data_.size() && out.size() < limit) {
    // One line of up to 19 groups of three bytes; lines after the first start with CRLF, so
    // the encoding ends without one and the caller's delimiter follows directly.
    if (at_ != 0) out.append(kCrlf);
    for (size_t group = 0; group < kGroupsPerLine && at_ < data_.size(); ++group) {
      const size_t left = data_.size() - at_;
      const auto byte = [&](size_t i) {
        return i < left ? static_cast<uint32_t>(static_cast<unsigned char>(data_[at_ + i])) : 0u;
      };
      const uint32_t triple = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      out += kBase64Alphabet[(triple >> 18) & 0x3F];
      out += kBase64Alphabet[(triple >> 12) & 0x3F];
      out += left > 1 ? kBase64Alphabet[(triple >> 6) & 0x3F] : '=';
      out += left > 2 ? kBase64Alphabet[triple & 0x3F] : '=';
      at_ += std::min<size_t>(3, left);
    }
  }
  return at_ < data_.size();
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  Base64Writer writer(data);
  while (writer.Write(out, std::string::npos)) {
  }
  return out;
}

DataWriter::DataWriter(const Message& message, base::TimePoint when, const base::TimeZone& zone) {
  using Kind = Piece::Kind;
  pieces_.push_back({Kind::kLiteral, ComposeHeaders(message, when, zone), {}});
  if (message.html == nullptr) {
    pieces_.push_back({Kind::kQuotedPrintable, {}, message.body});
    return;
  }
  // A delimiter's leading CRLF belongs to the delimiter (RFC 2046 section 5.1.1), so each
  // part's content is its encoding exactly: the text part is the plain message's body.
  const std::string alternative(kAlternativeBoundary);
  const std::string related(kRelatedBoundary);
  pieces_.push_back({Kind::kLiteral,
                     "--" + alternative + "\r\n" + std::string(kPlainTextPartHeaders) + "\r\n",
                     {}});
  pieces_.push_back({Kind::kQuotedPrintable, {}, message.body});
  pieces_.push_back({Kind::kLiteral,
                     "\r\n--" + alternative + "\r\nContent-Type: multipart/related; boundary=\"" +
                         related + "\"; type=\"text/html\"\r\n\r\n--" + related + "\r\n" +
                         std::string(kHtmlPartHeaders) + "\r\n",
                     {}});
  pieces_.push_back({Kind::kQuotedPrintable, {}, message.html->html});
  for (const InlineImage& image : message.html->images) {
    pieces_.push_back({Kind::kLiteral,
                       "\r\n--" + related + "\r\nContent-Type: " + image.content_type +
                           "\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <" +
                           image.content_id + ">\r\nContent-Disposition: inline\r\n\r\n",
                       {}});
    pieces_.push_back({Kind::kBase64, {}, image.data});
  }
  pieces_.push_back({Kind::kLiteral, "\r\n--" + related + "--\r\n--" + alternative + "--\r\n", {}});
}

bool DataWriter::Next(std::string& out, size_t chunk) {
  if (body_done_) return false;  // finished by an earlier call
  while (piece_ < pieces_.size() && out.size() < chunk) {
    const Piece& piece = pieces_[piece_];
    bool more = false;
    scratch_.clear();
    switch (piece.kind) {
      case Piece::Kind::kLiteral:
        scratch_ = piece.literal;
        break;
      case Piece::Kind::kQuotedPrintable:
        if (!piece_started_) qp_ = QuotedPrintableWriter(piece.source);
        more = qp_.Write(scratch_, chunk - out.size());
        break;
      case Piece::Kind::kBase64:
        if (!piece_started_) base64_ = Base64Writer(piece.source);
        more = base64_.Write(scratch_, chunk - out.size());
        break;
    }
    stuffer_.Append(out, scratch_);
    piece_started_ = more;
    if (!more) ++piece_;
  }
  if (piece_ < pieces_.size()) return true;
  body_done_ = true;
  stuffer_.Finish(out);
  return false;
}

}  // namespace platform::mail
