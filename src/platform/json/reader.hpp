#pragma once
// A validating pull reader over one JSON text.
//
// The reader walks the text once, front to back, and checks the grammar as it goes: the caller
// asks what kind of value comes next and then reads, enters or skips it. The first syntax
// error stops the reader for good and is kept with a text that names the offending character
// and what was expected there ("invalid character 'x' after array element") or says that the
// input ended too early ("unexpected end of JSON input"). Every method returns false once the
// reader has failed, so a caller can run its loops to the end and check failed() once.
//
// Strings are lenient the way Go's encoding/json is: any byte other than a raw control
// character is accepted inside a string, and the decoded text (Unescape) replaces invalid
// UTF-8 and unpaired surrogate escapes with U+FFFD. Outside strings only ASCII is accepted.
// Nesting of arrays and objects deeper than `max_depth` is a syntax error; nothing recurses.
//
// Views handed out (string bodies, number literals) point into the text, which must outlive
// them; a key view may instead point into the reader and lasts until the next key is read.
// A reader can be started over on another text (Reset); it keeps its buffers, so that a reader
// reused text after text allocates nothing once it has seen texts of the kind.
//
// A caller may also read compact text ahead of the reader with the scans of scan.hpp and the
// fast-path hooks (cursor, Seek, OpenAt, Closed), and go back to the reader's own methods for
// anything else.
//
// Not thread safe; one reader per thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/number.hpp"
#include "platform/json/scan.hpp"

namespace platform::json {

enum class ValueKind : uint8_t { kNone, kObject, kArray, kString, kNumber, kBool, kNull };

// The JSON kind as type errors name it: "object", "array", "string", "number", "bool", "null".
std::string_view KindName(ValueKind kind);

// The body of a string value, between its quotes.
struct StringToken {
  std::string_view raw;  // as written in the text
  bool plain = true;     // `raw` is already the decoded text: no escapes, valid UTF-8
};

// Appends the decoded text of a string body that Reader::ReadString accepted: escapes decoded,
// surrogate escape pairs combined, every unpaired surrogate escape and every byte that is not
// part of valid UTF-8 replaced by U+FFFD.
void Unescape(std::string_view raw, std::string& out);

// The decoded text can be up to this many times as long as its body (an invalid byte becomes
// the three bytes of U+FFFD).
inline constexpr size_t kMaxUnescapeGrowth = 3;
// Unescape into `out`, which must have room for kMaxUnescapeGrowth * raw.size() bytes; returns
// the end of what it wrote.
char* UnescapeTo(std::string_view raw, char* out);

class Reader {
 public:
  explicit Reader(int max_depth) : Reader(std::string_view(), max_depth) {}
  Reader(std::string_view text, int max_depth)
      : p_(text.data()), end_(p_ + text.size()), max_depth_(max_depth) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts over on `text`, as a new reader would, keeping the buffers' capacity.
  void Reset(std::string_view text) {
    p_ = text.data();
    end_ = p_ + text.size();
    depth_ = 0;
    failed_ = false;
    error_.clear();
  }

  bool failed() const { return failed_; }
  // How many bytes may be read from the start of `key`, a key that EnterObject or NextKey
  // just handed out, on: to the end of the text, or 0 for a key decoded into the reader's
  // own buffer.
  size_t ReadableFrom(std::string_view key) const {
    return key.data() == key_buffer_.data() ? 0 : static_cast<size_t>(end_ - key.data());
  }
  // The first syntax error's text; empty while the reader has not failed.
  const std::string& error() const { return error_; }

  // Skips white space and tells which value starts there. kNone, with a syntax error, when no
  // value can start there.
  ValueKind PeekValue();

  // Containers. REQUIRES: PeekValue() just returned kArray (kObject).
  // EnterArray consumes '[' and tells whether a first element follows (false for [] or on an
  // error). After each element, NextElement tells whether another one follows.
  bool EnterArray();
  bool NextElement();
  // EnterObject consumes '{' and, if the object is not empty, its first key and the ':' after
  // it. After each member's value, NextKey reads the next key likewise. `key` is the decoded
  // key; it stays valid until the next key is read.
  bool EnterObject(std::string_view& key);
  bool NextKey(std::string_view& key);

  // Scalars. REQUIRES: PeekValue() just returned the matching kind.
  bool ReadString(StringToken& token);
  // When a string whose body is plain (as StringToken::plain) starts right at the cursor and
  // the fast scan finds its end, consumes it, stores its body and returns true. Otherwise
  // consumes nothing and returns false; the caller then goes the usual way (PeekValue, ...).
  bool ReadPlainString(std::string_view& body);
  bool ReadNumber(std::string_view& literal);  // the literal as written, e.g. "-1.5e3"
  // The fast path for integer fields: when the number is written as 1 to 18 digits without a
  // leading zero, maybe after '-', and neither a fraction nor an exponent follows, consumes it,
  // stores its value and returns true. Otherwise consumes nothing and returns false, and the
  // caller reads the number with ReadNumber.
  bool ReadShortInteger(int64_t& value);
  bool ReadBool(bool& value);
  bool ReadNull();

  // Reads and discards one value of any kind, checking its grammar and depth.
  // REQUIRES: PeekValue() just returned something other than kNone.
  bool SkipValue();

  // Checks that only white space follows the top-level value.
  bool Finish();

  // Fast-path hooks. A caller that reads compact text ahead of the reader (from cursor(), with
  // the scans of scan.hpp) hands the place it reached back with Seek before it calls any other
  // method. It must have read whole tokens that leave the reader's grammar as it was: the rest
  // of a value the reader was about to read, members and elements with the separators between
  // them, and the containers it opened and closed itself counted with OpenAt and Closed. A
  // failed reader's cursor is at the end of the text, where no fast path applies.
  const char* cursor() const { return p_; }
  const char* end() const { return end_; }
  void Seek(const char* at) { p_ = at; }
  // Enters the object or array whose bracket is at `at`, as EnterObject and EnterArray do, but
  // reads nothing after the bracket: the cursor is then right after it. False, with the depth
  // syntax error, beyond max_depth.
  bool OpenAt(const char* at) {
    p_ = at;
    return Push();
  }
  // Leaves the innermost container, whose closing bracket the caller consumed.
  void Closed() { --depth_; }

 private:
  static bool IsSpace(char c) {
    // One compare for the usual case, a byte above ' '.
    constexpr uint64_t kSpaces = 1ULL << ' ' | 1ULL << '\n' | 1ULL << '\r' | 1ULL << '\t';
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' && (kSpaces >> byte & 1) != 0;
  }
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  // Records a syntax error at the cursor ("unexpected end of JSON input" at the end) and stops
  // the reader. Always returns false.
  bool Fail(const char* context);
  // `key` null: validate only, for values being skipped.
  bool ReadKey(std::string_view* key);
  bool ReadKeySlow(std::string_view* key);
  // The compact form of a key at `at`: '"', a plain body found by FindPlainEnd, '"' and ':'
  // with no white space between. Consumes it up to and including the ':' and returns true;
  // otherwise consumes nothing and returns false.
  bool ReadCompactKey(const char* at, std::string_view* key);
  bool SkipValueSlow();
  // By value, so that the caller's token never has its address taken: passing it through
  // memory on the fast path costs a store-forwarding stall per string.
  StringToken ReadStringSlow();
  // Fast path of a string whose body starts at `body`: platform::json::FindPlainEnd up to the
  // end of the text (null sends the caller to the slow path, which starts over).
  const char* FindPlainEnd(const char* body) const { return json::FindPlainEnd(body, end_); }
  bool EnterObjectImpl(std::string_view* key);
  bool NextKeyImpl(std::string_view* key);
  // The general paths behind the inline fast paths, for any spacing and any failure.
  bool EnterObjectSlow(std::string_view* key);
  bool NextKeySlow(std::string_view* key);
  bool NextElementSlow();
  bool ReadLiteral(std::string_view word);
  bool Push();

  const char* p_;
  const char* end_;
  int max_depth_;
  int depth_ = 0;
  bool failed_ = false;
  std::string error_;
  std::string key_buffer_;         // decoded form of the last key, when it had escapes
  std::vector<uint8_t> skipping_;  // open containers of a skipped value beyond 64 levels
};

// Hot paths, inline: one call per token.

// The kind of value each byte starts, looked up rather than switched on: no jump table.
inline constexpr struct ValueStarts {
  ValueKind kind[256] = {};
  constexpr ValueStarts() {
    kind[static_cast<unsigned char>('{')] = ValueKind::kObject;
    kind[static_cast<unsigned char>('[')] = ValueKind::kArray;
    kind[static_cast<unsigned char>('"')] = ValueKind::kString;
    kind[static_cast<unsigned char>('t')] = ValueKind::kBool;
    kind[static_cast<unsigned char>('f')] = ValueKind::kBool;
    kind[static_cast<unsigned char>('n')] = ValueKind::kNull;
    kind[static_cast<unsigned char>('-')] = ValueKind::kNumber;
    for (char c = '0'; c <= '9'; ++c) kind[static_cast<unsigned char>(c)] = ValueKind::kNumber;
  }
} kValueStarts;

inline ValueKind Reader::PeekValue() {
  SkipSpace();
  if (p_ < end_) {
    const ValueKind kind = kValueStarts.kind[static_cast<unsigned char>(*p_)];
    if (kind != ValueKind::kNone) return kind;
  }
  Fail("looking for beginning of value");
  return ValueKind::kNone;
}

inline bool Reader::SkipValue() {
  // Unknown members mostly hold strings: those need no container bookkeeping.
  std::string_view body;
  if (ReadPlainString(body)) return true;
  if (PeekValue() == ValueKind::kString) {
    StringToken token;
    return ReadString(token);
  }
  return SkipValueSlow();
}

inline bool Reader::ReadString(StringToken& token) {
  if (const char* close = FindPlainEnd(p_ + 1)) {
    token.raw = {p_ + 1, static_cast<size_t>(close - (p_ + 1))};
    token.plain = true;
    p_ = close + 1;
    return true;
  }
  token = ReadStringSlow();
  return !failed_;
}

inline bool Reader::ReadShortInteger(int64_t& value) {
  const char* const after = ParseCompactInteger(p_, end_, value);
  if (after == nullptr) return false;
  p_ = after;
  return true;
}

inline bool Reader::ReadPlainString(std::string_view& body) {
  if (p_ < end_ && *p_ == '"') {
    if (const char* close = FindPlainEnd(p_ + 1)) {
      body = {p_ + 1, static_cast<size_t>(close - (p_ + 1))};
      p_ = close + 1;
      return true;
    }
  }
  return false;
}

inline bool Reader::ReadCompactKey(const char* at, std::string_view* key) {
  if (end_ - at < 2 || *at != '"') return false;
  const char* const close = FindPlainEnd(at + 1);
  if (close == nullptr || close[1] != ':') return false;
  if (key != nullptr) *key = std::string_view(at + 1, static_cast<size_t>(close - (at + 1)));
  p_ = close + 2;
  return true;
}

inline bool Reader::ReadKey(std::string_view* key) {
  if (ReadCompactKey(p_, key)) return true;
  if (p_ < end_ && *p_ == '"') {
    if (const char* close = FindPlainEnd(p_ + 1)) {
      if (key != nullptr) *key = std::string_view(p_ + 1, static_cast<size_t>(close - (p_ + 1)));
      p_ = close + 1;
      SkipSpace();
      if (p_ >= end_ || *p_ != ':') return Fail("after object key");
      ++p_;
      return true;
    }
  }
  return ReadKeySlow(key);
}

inline bool Reader::Push() {
  if (++depth_ > max_depth_) return Fail("exceeded max depth");
  ++p_;
  return true;
}

inline bool Reader::EnterArray() {
  if (failed_ || !Push()) return false;
  SkipSpace();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    --depth_;
    return false;
  }
  return true;
}

// The fast paths below need no failed_ check: a failed reader's cursor sits at the end of the
// text, where none of them applies, and the general path answers false.

inline bool Reader::NextElement() {
  if (p_ < end_) {
    if (*p_ == ',') {
      ++p_;
      return true;
    }
    if (*p_ == ']') {
      ++p_;
      --depth_;
      return false;
    }
  }
  return NextElementSlow();
}

inline bool Reader::EnterObject(std::string_view& key) { return EnterObjectImpl(&key); }
inline bool Reader::NextKey(std::string_view& key) { return NextKeyImpl(&key); }

inline bool Reader::EnterObjectImpl(std::string_view* key) {
  // REQUIRES puts '{' at the cursor.
  if (depth_ < max_depth_ && p_ < end_ && ReadCompactKey(p_ + 1, key)) {
    ++depth_;
    return true;
  }
  return EnterObjectSlow(key);
}

inline bool Reader::NextKeyImpl(std::string_view* key) {
  if (p_ < end_) {
    if (*p_ == ',') {
      if (ReadCompactKey(p_ + 1, key)) return true;
    } else if (*p_ == '}') {
      ++p_;
      --depth_;
      return false;
    }
  }
  return NextKeySlow(key);
}

}  // namespace platform::json
