#include "platform/mail/mime.hpp"

#include <algorithm>
#include <cstdio>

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

bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

void AppendHexTriplet(std::string& out, unsigned char c) {
  out += '=';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// The byte count of the UTF-8 sequence that starts with `lead`, bounded by what is left; a
// stray or truncated byte counts alone.
size_t SequenceLength(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC2) {
    length = 2;
  }
  if (at + length > text.size()) return 1;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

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
    for (long i = std::min<long>(budget, static_cast<long>(value.size())) - 1; i >= 0; --i) {
      if (value[i] == ' ') {
        cut = static_cast<size_t>(i);
        break;
      }
    }
    if (cut == std::string_view::npos) {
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
    const size_t length = SequenceLength(value, at);
    const std::string encoded = QEncodeCharacter(value.substr(at, length));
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

std::string EncodeQuotedPrintable(std::string_view text) {
  std::string out;
  size_t line_length = 0;
  auto put = [&](std::string_view token) {
    if (line_length + token.size() > kQpLineContent) {
      out.append("=\r\n");
      line_length = 0;
    }
    out.append(token);
    line_length += token.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.append(kCrlf);
      line_length = 0;
      continue;
    }
    const bool at_break = i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n';
    std::string token;
    if ((c == ' ' || c == '\t') && !at_break) {
      token = static_cast<char>(c);
    } else if (c > 0x20 && c <= 0x7E && c != '=') {
      token = static_cast<char>(c);
    } else {
      AppendHexTriplet(token, c);
    }
    put(token);
  }
  return out;
}

std::string FormatDate(base::TimePoint when, const base::TimeZone& zone) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const base::CivilTime t = zone.ToLocal(when);
  const long offset_minutes =
      (t.utc_offset_seconds < 0 ? -t.utc_offset_seconds : t.utc_offset_seconds) / 60;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kWeekdays[t.weekday % 7], t.day, kMonths[(t.month + 11) % 12], t.year, t.hour,
                t.minute, t.second, t.utc_offset_seconds < 0 ? '-' : '+', offset_minutes / 60,
                offset_minutes % 60);
  return buffer;
}

std::string ComposeMessage(const Message& message, base::TimePoint when,
                           const base::TimeZone& zone) {
  std::vector<std::string> to;
  to.reserve(message.to.size());
  for (const std::string& address : message.to) to.push_back(EncodeHeaderValue(address));
  std::string out = "Mime-Version: 1.0\r\n";
  out += FoldHeaderField("Date", {FormatDate(when, zone)});
  out += FoldHeaderField("From", {EncodeHeaderValue(message.from)});
  out += FoldHeaderField("To", to);
  out += FoldHeaderField("Subject", {EncodeHeaderValue(message.subject)});
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += kCrlf;
  out += EncodeQuotedPrintable(message.body);
  return out;
}

base::Result<std::string> ParseAddress(std::string_view value) {
  std::string_view address = value;
  const size_t open = value.find('<');
  if (open != std::string_view::npos) {
    if (value.empty() || value.back() != '>') {
      return base::Error{"mail: malformed address \"" + std::string(value) + "\""};
    }
    address = value.substr(open + 1, value.size() - open - 2);
  }
  const size_t at = address.rfind('@');
  const bool clean = std::all_of(address.begin(), address.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F && c != '<' && c != '>' && c != ',';
  });
  if (!clean || at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return base::Error{"mail: malformed address \"" + std::string(value) + "\""};
  }
  return std::string(address);
}

base::Result<Envelope> MakeEnvelope(const Message& message) {
  Envelope envelope;
  auto sender = ParseAddress(message.from);
  if (!sender) return sender.error();
  envelope.sender = std::move(*sender);
  for (const std::string& value : message.to) {
    auto recipient = ParseAddress(value);
    if (!recipient) return recipient.error();
    if (std::find(envelope.recipients.begin(), envelope.recipients.end(), *recipient) ==
        envelope.recipients.end()) {
      envelope.recipients.push_back(std::move(*recipient));
    }
  }
  return envelope;
}

std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 8);
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, kCrlf) != 0) out.append(kCrlf);
  return out.append(".\r\n");
}

}  // namespace platform::mail
