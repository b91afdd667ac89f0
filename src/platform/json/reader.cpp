#include "platform/json/reader.hpp"

#include <cstdio>
#include <cstring>

#include "platform/base/utf8.hpp"
#include "platform/json/scan.hpp"
#include "platform/json/unicode.hpp"

namespace platform::json {

namespace {

// Appends the offending byte as error texts show it: itself when printable, else an escape, in
// the style of Go's quoted rune literals ('\n', '\x01', 'ï' for the byte 0xEF). In place, so
// that a reused error text allocates nothing.
void AppendQuotedChar(unsigned char c, std::string& out) {
  const char* escape = nullptr;
  switch (c) {
    case '\'':
      escape = "\\'";
      break;
    case '\\':
      escape = "\\\\";
      break;
    case '\a':
      escape = "\\a";
      break;
    case '\b':
      escape = "\\b";
      break;
    case '\f':
      escape = "\\f";
      break;
    case '\n':
      escape = "\\n";
      break;
    case '\r':
      escape = "\\r";
      break;
    case '\t':
      escape = "\\t";
      break;
    case '\v':
      escape = "\\v";
      break;
    default:
      break;
  }
  char buffer[16];
  out.push_back('\'');
  if (escape != nullptr) {
    out.append(escape);
  } else if (c < 0x20 || c == 0x7F) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
    out.append(buffer);
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0xA1 || c == 0xAD) {
    // A byte above 0x7F is shown as the Latin-1 character of the same number.
    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
    out.append(buffer);
  } else {
    base::AppendRune(c, out);
  }
  out.push_back('\'');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips the run of ASCII digits at `p`, eight bytes at a time where the text allows.
const char* SkipDigits(const char* p, const char* end) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (end - p >= 8) {
    uint64_t chunk;
    std::memcpy(&chunk, p, sizeof chunk);
    // A byte is a digit when its high nibble is 3 and adding 6 does not carry out of it; the
    // high bit of each byte of `bad` marks a byte that is not.
    const uint64_t bad = ((chunk & 0xF0F0F0F0F0F0F0F0) ^ 0x3030303030303030) |
                         (((chunk + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) ^ 0x3030303030303030);
    if (bad != 0) {
      // The high bit of every nonzero byte of `bad`; carries of the addition above only
      // ever run towards later bytes, so the first marked byte is the first non-digit.
      const uint64_t marks =
          (((bad & 0x7F7F7F7F7F7F7F7F) + 0x7F7F7F7F7F7F7F7F) | bad) & 0x8080808080808080;
      return p + (__builtin_ctzll(marks) >> 3);
    }
    p += 8;
  }
#endif
  while (p < end && IsDigit(*p)) ++p;
  return p;
}

char32_t Hex4(const char* p) {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value << 4 | static_cast<char32_t>(digit);
  }
  return value;
}

}  // namespace

std::string_view KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kObject:
      return "object";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kString:
      return "string";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kNull:
      return "null";
    case ValueKind::kNone:
      break;
  }
  return "nothing";
}

bool Reader::Fail(const char* context) {
  if (!failed_) {
    failed_ = true;
    if (p_ >= end_) {
      error_ = "unexpected end of JSON input";
    } else {
      error_.assign("invalid character ");
      AppendQuotedChar(static_cast<unsigned char>(*p_), error_);
      error_.append(" ").append(context);
    }
  }
  p_ = end_;
  return false;
}

bool Reader::EnterObjectSlow(std::string_view* key) {
  if (failed_ || !Push()) return false;
  SkipSpace();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    --depth_;
    return false;
  }
  return ReadKey(key);
}

bool Reader::NextKeySlow(std::string_view* key) {
  if (failed_) return false;
  SkipSpace();
  if (p_ < end_) {
    if (*p_ == ',') {
      ++p_;
      SkipSpace();
      return ReadKey(key);
    }
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return false;
    }
  }
  return Fail("after object key:value pair");
}

bool Reader::NextElementSlow() {
  if (failed_) return false;
  SkipSpace();
  // Past the white space, the fast path takes ',' and ']'.
  if (p_ < end_ && (*p_ == ',' || *p_ == ']')) return NextElement();
  return Fail("after array element");
}

bool Reader::ReadKeySlow(std::string_view* key) {
  if (p_ >= end_ || *p_ != '"') return Fail("looking for beginning of object key string");
  StringToken token;
  if (!ReadString(token)) return false;
  if (key != nullptr) {
    if (token.plain) {
      *key = token.raw;
    } else {
      key_buffer_.clear();
      Unescape(token.raw, key_buffer_);
      *key = key_buffer_;
    }
  }
  SkipSpace();
  if (p_ >= end_ || *p_ != ':') return Fail("after object key");
  ++p_;
  return true;
}

StringToken Reader::ReadStringSlow() {
  StringToken token;
  if (failed_) return token;
  const char* const body = ++p_;
  bool plain = true;
  for (;;) {
    p_ = FindSpecial(p_, end_);
    if (p_ >= end_) {
      Fail("in string literal");
      return token;
    }
    const char c = *p_;
    if (c == '"') break;
    if (c == '\\') {
      plain = false;
      if (++p_ >= end_) {
        Fail("in string escape code");
        return token;
      }
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ >= end_ || !IsHex(*p_)) {
              Fail("in \\u hexadecimal character escape");
              return token;
            }
          }
          break;
        default:
          Fail("in string escape code");
          return token;
      }
    } else if (static_cast<unsigned char>(c) < 0x20) {
      Fail("in string literal");
      return token;
    } else {
      const size_t length = base::MultiByteRuneLength({p_, static_cast<size_t>(end_ - p_)});
      if (length == 0) {
        plain = false;  // this byte decodes as U+FFFD
        ++p_;
      } else {
        p_ += length;
      }
    }
  }
  token.raw = {body, static_cast<size_t>(p_ - body)};
  token.plain = plain;
  ++p_;
  return token;
}

bool Reader::ReadNumber(std::string_view& literal) {
  if (failed_) return false;
  const char* const start = p_;
  if (*p_ == '-') {
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Fail("in numeric literal");
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    p_ = SkipDigits(p_, end_);
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Fail("after decimal point in numeric literal");
    p_ = SkipDigits(p_, end_);
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Fail("in exponent of numeric literal");
    p_ = SkipDigits(p_, end_);
  }
  literal = {start, static_cast<size_t>(p_ - start)};
  return true;
}

bool Reader::ReadLiteral(std::string_view word) {
  // Checked byte by byte so that the error names the first wrong one.
  static constexpr const char* kContexts[][5] = {
      {"", "in literal true (expecting 'r')", "in literal true (expecting 'u')",
       "in literal true (expecting 'e')", ""},
      {"", "in literal false (expecting 'a')", "in literal false (expecting 'l')",
       "in literal false (expecting 's')", "in literal false (expecting 'e')"},
      {"", "in literal null (expecting 'u')", "in literal null (expecting 'l')",
       "in literal null (expecting 'l')", ""},
  };
  const int which = word[0] == 't' ? 0 : word[0] == 'f' ? 1 : 2;
  if (static_cast<size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word) {
    p_ += word.size();
    return true;
  }
  for (size_t i = 1; i < word.size(); ++i) {
    ++p_;
    if (p_ >= end_ || *p_ != word[i]) return Fail(kContexts[which][i]);
  }
  return Fail("");  // not reached: the whole word matched above
}

bool Reader::ReadBool(bool& value) {
  if (failed_) return false;
  if (*p_ == 't') {
    if (!ReadLiteral("true")) return false;
    value = true;
  } else {
    if (!ReadLiteral("false")) return false;
    value = false;
  }
  return true;
}

bool Reader::ReadNull() {
  if (failed_) return false;
  return ReadLiteral("null");
}

bool Reader::SkipValueSlow() {
  // Open containers are kept on an explicit stack, so hostile nesting costs memory bounded by
  // max_depth and never stack frames. The innermost 64 levels live in a word of bits (set:
  // object), so that usual values cost no allocation; deeper ones spill into `skipping_`.
  constexpr size_t kBitLevels = 64;
  size_t open = 0;
  uint64_t in_object = 0;
  const auto push = [&](bool object) {
    if (open < kBitLevels) {
      const uint64_t bit = uint64_t{1} << open;
      in_object = object ? in_object | bit : in_object & ~bit;
    } else {
      skipping_.push_back(object ? 1 : 0);
    }
    ++open;
  };
  const auto innermost_is_object = [&] {
    return open <= kBitLevels ? (in_object >> (open - 1) & 1) != 0 : skipping_.back() != 0;
  };
  const auto pop = [&] {
    --open;
    if (open >= kBitLevels) skipping_.pop_back();
  };
  ValueKind kind = PeekValue();
  for (;;) {
    // One value starts at the cursor.
    switch (kind) {
      case ValueKind::kNone:
        skipping_.clear();
        return false;
      case ValueKind::kObject:
        if (EnterObjectImpl(nullptr)) {
          push(true);
          kind = PeekValue();
          continue;
        }
        break;
      case ValueKind::kArray:
        if (EnterArray()) {
          push(false);
          kind = PeekValue();
          continue;
        }
        break;
      case ValueKind::kString: {
        StringToken token;
        ReadString(token);
        break;
      }
      case ValueKind::kNumber: {
        std::string_view literal;
        ReadNumber(literal);
        break;
      }
      case ValueKind::kBool: {
        bool value;
        ReadBool(value);
        break;
      }
      case ValueKind::kNull:
        ReadNull();
        break;
    }
    // The value is complete: close the containers that end right after it.
    for (;;) {
      if (failed_) {
        skipping_.clear();
        return false;
      }
      if (open == 0) return true;
      const bool more = innermost_is_object() ? NextKeyImpl(nullptr) : NextElement();
      if (more) break;
      if (!failed_) pop();
    }
    kind = PeekValue();
  }
}

bool Reader::Finish() {
  if (failed_) return false;
  SkipSpace();
  if (p_ < end_) return Fail("after top-level value");
  return true;
}

char* UnescapeTo(std::string_view raw, char* out) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p < end) {
    // Copy the plain run up to the next escape or non-ASCII byte in one go.
    const char* run = p;
    while (p < end && *p != '\\' && static_cast<unsigned char>(*p) < 0x80) ++p;
    std::memcpy(out, run, static_cast<size_t>(p - run));
    out += p - run;
    if (p >= end) break;
    if (*p != '\\') {
      const size_t length = base::MultiByteRuneLength({p, static_cast<size_t>(end - p)});
      if (length == 0) {
        out = base::EncodeRune(base::kReplacementChar, out);
        ++p;
      } else {
        std::memcpy(out, p, length);
        out += length;
        p += length;
      }
      continue;
    }
    const char escaped = p[1];
    p += 2;
    switch (escaped) {
      case 'b':
        *out++ = '\b';
        continue;
      case 'f':
        *out++ = '\f';
        continue;
      case 'n':
        *out++ = '\n';
        continue;
      case 'r':
        *out++ = '\r';
        continue;
      case 't':
        *out++ = '\t';
        continue;
      case 'u':
        break;
      default:  // '"', '\\', '/'
        *out++ = escaped;
        continue;
    }
    char32_t rune = Hex4(p);
    p += 4;
    if (rune >= 0xD800 && rune <= 0xDFFF) {
      // Only a high surrogate directly followed by a low surrogate escape makes a pair; an
      // unpaired one becomes U+FFFD and whatever follows is decoded on its own.
      char32_t low = 0;
      if (rune <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
          (low = Hex4(p + 2)) >= 0xDC00 && low <= 0xDFFF) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      } else {
        rune = base::kReplacementChar;
      }
    }
    out = base::EncodeRune(rune, out);
  }
  return out;
}

void Unescape(std::string_view raw, std::string& out) {
  const size_t old_size = out.size();
  out.resize(old_size + kMaxUnescapeGrowth * raw.size());
  char* const begin = out.data();
  out.resize(static_cast<size_t>(UnescapeTo(raw, begin + old_size) - begin));
}

}  // namespace platform::json
