#include "service/span_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/number.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/scan.hpp"
#include "platform/json/unicode.hpp"

namespace service {

// The decoder's access to the captured tags of a SpanList.
class SpanListWriter {
 public:
  static std::vector<std::string_view>& Extra(SpanList& list) { return list.extra_; }
  static void SetWidth(SpanList& list, size_t width) { list.extra_width_ = width; }
};

namespace {

using platform::json::ValueKind;

// JSON keys of one record's fields, mapped to the record's own field numbers.
struct FieldKey {
  std::string_view key;
  int field;
};

enum SpanField {
  kTraceId,
  kId,
  kKind,
  kName,
  kTimestamp,
  kParentId,
  kDuration,
  kLocalEndpoint,
  kRemoteEndpoint,
  kTags,
  kShared,
};
constexpr FieldKey kSpanKeys[] = {
    {"traceId", kTraceId},
    {"id", kId},
    {"kind", kKind},
    {"name", kName},
    {"timestamp", kTimestamp},
    {"parentId", kParentId},
    {"duration", kDuration},
    {"localEndpoint", kLocalEndpoint},
    {"remoteEndpoint", kRemoteEndpoint},
    {"tags", kTags},
    {"shared", kShared},
};

enum LocalEndpointField { kLocalServiceName, kLocalIpv4 };
constexpr FieldKey kLocalEndpointKeys[] = {
    {"serviceName", kLocalServiceName},
    {"ipv4", kLocalIpv4},
};

enum RemoteEndpointField { kRemoteIpv4, kRemotePort };
constexpr FieldKey kRemoteEndpointKeys[] = {
    {"ipv4", kRemoteIpv4},
    {"port", kRemotePort},
};

enum TagsField { kHttpMethod, kHttpPath, kMvcControllerClass, kMvcControllerMethod };
constexpr FieldKey kTagsKeys[] = {
    {"http.method", kHttpMethod},
    {"http.path", kHttpPath},
    {"mvc.controller.class", kMvcControllerClass},
    {"mvc.controller.method", kMvcControllerMethod},
};

constexpr int kUnknownField = -1;

// Byte equality of two keys of the same length `n`, with overlapping word compares for the
// usual key lengths instead of a library call.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  const auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n >= 8) {
    if (n <= 16) {
      return load(a, uint64_t{}) == load(b, uint64_t{}) &&
             load(a + n - 8, uint64_t{}) == load(b + n - 8, uint64_t{});
    }
    if (n <= 32) {
      return load(a, uint64_t{}) == load(b, uint64_t{}) &&
             load(a + 8, uint64_t{}) == load(b + 8, uint64_t{}) &&
             load(a + n - 16, uint64_t{}) == load(b + n - 16, uint64_t{}) &&
             load(a + n - 8, uint64_t{}) == load(b + n - 8, uint64_t{});
    }
    return std::memcmp(a, b, n) == 0;
  }
  if (n >= 4) {
    return load(a, uint32_t{}) == load(b, uint32_t{}) &&
           load(a + n - 4, uint32_t{}) == load(b + n - 4, uint32_t{});
  }
  if (n >= 2) {
    return load(a, uint16_t{}) == load(b, uint16_t{}) &&
           load(a + n - 2, uint16_t{}) == load(b + n - 2, uint16_t{});
  }
  return n == 0 || *a == *b;
}

// True when none of the `n` bytes at `a` is above 0x7F, with overlapping word loads.
inline bool IsAscii(const char* a, size_t n) {
  const auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return static_cast<uint64_t>(word);
  };
  uint64_t bits = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) bits |= load(a + i, uint64_t{});
    bits |= load(a + n - 8, uint64_t{});
  } else if (n >= 4) {
    bits = load(a, uint32_t{}) | load(a + n - 4, uint32_t{});
  } else if (n > 0) {
    bits = static_cast<unsigned char>(a[0]) | static_cast<unsigned char>(a[n / 2]) |
           static_cast<unsigned char>(a[n - 1]);
  }
  return (bits & 0x8080808080808080) == 0;
}

// A record's keys with a hash of (length, first byte, last byte) that is collision-free even
// with the ends' ASCII case ignored, found at compile time. An exactly matching key costs one
// table look-up and one compare; so does an ASCII key that matches only under case folding,
// for it has a field's length and, but for case, its ends.
//
// Each slot also holds its key as little-endian words with masks for its length, and an empty
// slot a sentinel of no length, so that the exact compare of a key with readable bytes behind
// it is a few loads and no branch on the key's length.
template <size_t N, size_t Words>
struct FieldTable {
  static constexpr size_t kSlots = 32;
  static constexpr size_t kWordBytes = Words * sizeof(uint64_t);
  struct Entry {
    std::array<uint64_t, Words> word;
    std::array<uint64_t, Words> mask;
    uint64_t size;  // kNoSize for the sentinel
    std::string_view key;
    int field;
  };
  static constexpr uint64_t kNoSize = ~uint64_t{0};
  std::array<Entry, N + 1> entries;  // the fields, then the sentinel
  uint32_t multiplier;
  std::array<uint8_t, kSlots> slots;  // index into `entries`

  static constexpr size_t Hash(std::string_view key, uint32_t multiplier) {
    return (key.size() * multiplier + (static_cast<unsigned char>(key.front()) | 0x20) +
            (static_cast<unsigned char>(key.back()) | 0x20)) &
           (kSlots - 1);
  }

  // The slot of `key`, which an exact match of it occupies.
  size_t SlotOf(std::string_view key) const { return key.empty() ? 0 : Hash(key, multiplier); }

  // The field a key fills: an exact match wins, else a match under case folding. `readable`:
  // how many bytes may be read from key.data() on (0 when unknown).
  int Match(std::string_view key, size_t readable) const {
    if (key.empty()) return kUnknownField;
    const Entry& e = entries[slots[Hash(key, multiplier)]];
    if (readable >= kWordBytes) {
      uint64_t diff = key.size() ^ e.size;
      for (size_t i = 0; i < Words; ++i) {
        uint64_t word;
        std::memcpy(&word, key.data() + i * sizeof word, sizeof word);
        diff |= (word ^ e.word[i]) & e.mask[i];
      }
      if (diff == 0) return e.field;
    } else if (e.size == key.size() && SameBytes(e.key.data(), key.data(), key.size())) {
      return e.field;
    }
    // No field matches exactly, for an exact match hashes to its own slot. Under folding an
    // ASCII key can only match the field of its slot; only a key with other runes (a Kelvin
    // sign or long s stands for a letter) needs the search of every field.
    if (IsAscii(key.data(), key.size())) {
      return e.size == key.size() && platform::json::EqualFoldAscii(key, e.key) ? e.field
                                                                                : kUnknownField;
    }
    return MatchFolded(key);
  }

  int MatchFolded(std::string_view key) const {
    const auto first = static_cast<unsigned char>(key.front());
    const auto last = static_cast<unsigned char>(key.back());
    for (size_t i = 0; i < N; ++i) {
      const Entry& f = entries[i];
      // Every rune of the key stands for one letter of the name, in one to three bytes; an
      // ASCII byte at either end must be that letter in some case.
      const bool candidate = key.size() >= f.key.size() && key.size() <= 3 * f.key.size() &&
                             (first >= 0x80 || (first | 0x20) == (f.key.front() | 0x20)) &&
                             (last >= 0x80 || (last | 0x20) == (f.key.back() | 0x20));
      if (candidate && platform::json::EqualFoldAscii(key, f.key)) return f.field;
    }
    return kUnknownField;
  }
};

// Words enough for the longest key of `fields`.
template <size_t N>
constexpr size_t KeyWords(const FieldKey (&fields)[N]) {
  size_t longest = 0;
  for (const FieldKey& f : fields) longest = std::max(longest, f.key.size());
  return (longest + sizeof(uint64_t) - 1) / sizeof(uint64_t);
}

template <size_t Words, size_t N>
constexpr FieldTable<N, Words> MakeFieldTable(const FieldKey (&fields)[N]) {
  using Table = FieldTable<N, Words>;
  static_assert(N < Table::kSlots);
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "keys are stored as LE words");
  Table table{};
  for (size_t i = 0; i < N; ++i) {
    typename Table::Entry& e = table.entries[i];
    const std::string_view key = fields[i].key;
    if (key.size() > Table::kWordBytes) throw "key longer than its table's words";
    e.key = key;
    e.size = key.size();
    e.field = fields[i].field;
    for (size_t b = 0; b < key.size(); ++b) {
      e.word[b / 8] |= uint64_t{static_cast<unsigned char>(key[b])} << (8 * (b % 8));
      e.mask[b / 8] |= uint64_t{0xFF} << (8 * (b % 8));
    }
  }
  // The sentinel: its size matches no key, so its words and masks never matter.
  table.entries[N].size = Table::kNoSize;
  table.entries[N].field = kUnknownField;
  for (uint32_t multiplier = 1; multiplier < 256; ++multiplier) {
    table.multiplier = multiplier;
    table.slots.fill(N);
    bool collision = false;
    for (size_t i = 0; i < N && !collision; ++i) {
      uint8_t& slot = table.slots[Table::Hash(fields[i].key, multiplier)];
      collision = slot != N;
      slot = static_cast<uint8_t>(i);
    }
    if (!collision) return table;
  }
  throw "no collision-free hash for these keys";  // a compile-time error in constant evaluation
}

constexpr auto kSpanTable = MakeFieldTable<KeyWords(kSpanKeys)>(kSpanKeys);
constexpr auto kLocalEndpointTable =
    MakeFieldTable<KeyWords(kLocalEndpointKeys)>(kLocalEndpointKeys);
constexpr auto kRemoteEndpointTable =
    MakeFieldTable<KeyWords(kRemoteEndpointKeys)>(kRemoteEndpointKeys);
constexpr auto kTagsTable = MakeFieldTable<KeyWords(kTagsKeys)>(kTagsKeys);

using platform::json::KeyPattern;

// What one key fills: a field of its record (kUnknownField: none) and, in the tags of a
// decoder with path tags, the captured tags (bit j: the j-th extra name); and the key's slot in
// its record's table, which picks the guess of the key after it.
struct KeyMatch {
  int field = kUnknownField;
  uint32_t extra = 0;
  uint32_t slot = 0;
};

// A guess of the key that comes next in an object: its compact form and what it fills. When
// the text matches the form, it is that very key, so the guess gives the key's match without
// reading it; a wrong guess costs one compare, and the key is then read the usual way.
struct Guess {
  KeyPattern pattern;
  KeyMatch match;
};

// One record's guesses: after[s] is the key expected after a key of slot s, after[kFirst] an
// object's first key. Producers write the keys of a record in one order, so that the key that
// followed a key last time is the best guess of the key that follows it now.
struct RecordGuesses {
  static constexpr size_t kSlots = decltype(kSpanTable)::kSlots;
  static constexpr size_t kFirst = kSlots;
  std::array<Guess, kSlots + 1> after;
};

struct Guesses {
  RecordGuesses span, local_endpoint, remote_endpoint, tags;
};

// The names a decoder with path tags captures: the configured ones, then http.request.method.
class ExtraTags {
 public:
  explicit ExtraTags(const std::vector<std::string>& path_tags) : names_(path_tags) {
    names_.emplace_back("http.request.method");
  }

  size_t width() const { return names_.size(); }
  const std::string& name(size_t i) const { return names_[i]; }

  // The names `key` fills, one bit each: those equal to it, else those equal to it under case
  // folding.
  uint32_t Match(std::string_view key) const {
    uint32_t exact = 0;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == key) exact |= uint32_t{1} << i;
    }
    if (exact != 0) return exact;
    uint32_t folded = 0;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (platform::json::EqualFoldAscii(key, names_[i])) folded |= uint32_t{1} << i;
    }
    return folded;
  }

 private:
  std::vector<std::string> names_;
};

// Matchers: what a key of a record fills. `readable`: how many bytes may be read from
// key.data() on (0 when unknown).
template <class Table>
struct FixedKeys {
  const Table& table;
  KeyMatch operator()(std::string_view key, size_t readable) const {
    return {table.Match(key, readable), 0, static_cast<uint32_t>(table.SlotOf(key))};
  }
};

template <class Table>
FixedKeys(const Table&) -> FixedKeys<Table>;

struct TagKeysWithExtra {
  const ExtraTags& extra;
  KeyMatch operator()(std::string_view key, size_t readable) const {
    return {kTagsTable.Match(key, readable), extra.Match(key),
            static_cast<uint32_t>(kTagsTable.SlotOf(key))};
  }
};

// Guesses that follow `chain`: for a span the order in which Zipkin's own writer puts its
// keys, for the other records an order of ours. What a decoder learns replaces them.
template <class Matcher>
RecordGuesses ChainGuesses(const Matcher& matcher, std::initializer_list<std::string_view> chain) {
  const auto guess = [&](std::string_view key) {
    return Guess{KeyPattern::ForKey(key), matcher(key, 0)};
  };
  RecordGuesses guesses;
  guesses.after.fill(guess(*chain.begin()));
  for (auto key = chain.begin(); key + 1 != chain.end(); ++key) {
    guesses.after[matcher(*key, 0).slot] = guess(key[1]);
  }
  return guesses;
}

Guesses InitialGuesses(const ExtraTags* extra) {
  Guesses guesses;
  guesses.span = ChainGuesses(FixedKeys{kSpanTable},
                              {"traceId", "parentId", "id", "kind", "name", "timestamp", "duration",
                               "localEndpoint", "remoteEndpoint", "tags", "shared"});
  guesses.local_endpoint = ChainGuesses(FixedKeys{kLocalEndpointTable}, {"serviceName", "ipv4"});
  guesses.remote_endpoint = ChainGuesses(FixedKeys{kRemoteEndpointTable}, {"ipv4", "port"});
  const std::initializer_list<std::string_view> tags = {
      "http.method", "http.path", "mvc.controller.class", "mvc.controller.method"};
  guesses.tags = extra != nullptr ? ChainGuesses(TagKeysWithExtra{*extra}, tags)
                                  : ChainGuesses(FixedKeys{kTagsTable}, tags);
  return guesses;
}

const Guesses& DefaultGuesses() {
  static const Guesses guesses = InitialGuesses(nullptr);
  return guesses;
}

// What outlives one message in a decoder: the reader and its buffers, the guesses, the first
// error with its text buffer.
struct DecoderState {
  DecoderState(const ExtraTags* extra_tags, const Guesses& initial, Guesses* learn_into)
      : extra(extra_tags), guesses(&initial), learned(learn_into) {}

  platform::json::Reader reader{kMaxDepth};
  const ExtraTags* extra;  // null without path tags
  const Guesses* guesses;
  Guesses* learned;  // where wrong guesses are corrected; null: nowhere
  DecodeError error{DecodeError::Kind::kType, {}};
  bool has_error = false;
};

// Where a value was headed, for type error texts: "TraceMsg.<record>.<key>". Two plain
// pointers, so that it travels in registers on the hot path.
struct FieldPath {
  const char* record;  // "" for the span's own fields
  const char* key;
};

// One message's decoding. Every value is first tried in compact form (no white space, plain
// strings, short integers, guessed keys) with the place kept in a local, and otherwise handed to
// the reader, which reads anything well-formed and finds every syntax error; the reader's
// cursor is brought up to date (Seek) before each call of it.
class Run {
 public:
  Run(DecoderState& state, std::string_view msg, SpanList& list)
      : state_(state), reader_(state.reader), end_(msg.data() + msg.size()), list_(list) {
    reader_.Reset(msg);
    state_.has_error = false;
  }

  // Decodes the whole text into the list. Returns whether the list was replaced (an array or
  // null, well-formed); otherwise it holds `zero_spans` zero spans and no text.
  bool Decode(size_t zero_spans) {
    width_ = state_.extra != nullptr ? state_.extra->width() : 0;
    SpanListWriter::SetWidth(list_, width_);
    list_.text.Clear();
    bool replaced = false;
    const ValueKind kind = reader_.PeekValue();
    switch (kind) {
      case ValueKind::kArray: {
        replaced = true;
        list_.spans.clear();
        SpanListWriter::Extra(list_).clear();
        // A span takes a few hundred bytes of text: reserving by size saves most regrowth.
        constexpr size_t kBytesPerSpanGuess = 400, kMaxReserve = 64;
        list_.spans.reserve(std::min(
            static_cast<size_t>(end_ - reader_.cursor()) / kBytesPerSpanGuess + 1, kMaxReserve));
        if (width_ == 0) {
          Array<false>();
        } else {
          Array<true>();
        }
        break;
      }
      case ValueKind::kNull:
        replaced = true;
        list_.spans.clear();
        SpanListWriter::Extra(list_).clear();
        reader_.ReadNull();
        break;
      case ValueKind::kNone:
        break;
      default:
        TypeError(platform::json::KindName(kind), "value of type []TraceMsg");
        reader_.SkipValue();
    }
    reader_.Finish();
    if (reader_.failed()) {
      ZeroSpans(zero_spans);
      state_.has_error = true;
      state_.error.kind = DecodeError::Kind::kSyntax;
      state_.error.text.assign(reader_.error());
      return false;
    }
    if (!replaced) ZeroSpans(zero_spans);
    return replaced;
  }

 private:
  void ZeroSpans(size_t count) {
    list_.spans.assign(count, TraceMsg{});
    SpanListWriter::Extra(list_).assign(count * width_, std::string_view());
    list_.text.Clear();
  }

  // Records a type error unless one was recorded before: only the first is reported. Written
  // into the state's text in place, so that a reused decoder allocates nothing for it.
  void TypeError(std::string_view found, std::string_view target) {
    if (state_.has_error) return;
    state_.has_error = true;
    state_.error.kind = DecodeError::Kind::kType;
    state_.error.text.assign("json: cannot unmarshal ")
        .append(found)
        .append(" into ")
        .append(target);
  }

  // `literal`: the number as written, for numbers that no integer field holds; else empty.
  void FieldTypeError(std::string_view found, std::string_view literal, FieldPath path,
                      std::string_view type) {
    if (state_.has_error) return;
    state_.has_error = true;
    state_.error.kind = DecodeError::Kind::kType;
    std::string& text = state_.error.text;
    text.assign("json: cannot unmarshal ").append(found);
    if (!literal.empty()) text.append(" ").append(literal);
    text.append(" into field TraceMsg.");
    if (*path.record != '\0') text.append(path.record).append(".");
    text.append(path.key).append(" of type ").append(type);
  }

  // A value of a kind the field cannot hold, at the reader's cursor: null leaves the field
  // alone, anything else is a type error and is skipped.
  void Mismatch(ValueKind kind, FieldPath path, std::string_view type) {
    switch (kind) {
      case ValueKind::kNone:
        return;
      case ValueKind::kNull:
        reader_.ReadNull();
        return;
      default:
        FieldTypeError(platform::json::KindName(kind), {}, path, type);
        reader_.SkipValue();
    }
  }

  // The text ended where a value was due: the error the value's reader would give.
  const char* Truncated() {
    reader_.PeekValue();
    return reader_.cursor();
  }

  std::string_view* AddRow() {
    std::vector<std::string_view>& extra = SpanListWriter::Extra(list_);
    extra.resize(extra.size() + width_);
    return extra.data() + extra.size() - width_;
  }

  template <class Member>
  RecordGuesses* Learned(Member member) const {
    return state_.learned != nullptr ? &(state_.learned->*member) : nullptr;
  }

  // The key the reader just read, which no guess matched: what it fills, learned as the guess
  // after `previous` when it stands in compact form right after its separator.
  template <class Matcher>
  KeyMatch Miss(std::string_view key, const Matcher& matcher, RecordGuesses* learned,
                size_t previous) {
    const size_t readable = reader_.ReadableFrom(key);
    const KeyMatch match = matcher(key, readable);
    if (learned != nullptr && readable != 0 && key.size() + 3 <= KeyPattern::kMaxSize) {
      // A key in the text: its quotes are around it, and its separator or white space before.
      const char* const open = key.data() - 1;
      if ((open[-1] == ',' || open[-1] == '{') && key.data()[key.size() + 1] == ':') {
        learned->after[previous] = {KeyPattern(std::string_view(open, key.size() + 3)), match};
      }
    }
    return match;
  }

  // The members of the object whose '{' is at `p`, each through `member(match, value)`, which
  // reads the value at `value` (never the end of the text) and returns the place after it.
  // Returns the place after the object, the end of the text after a syntax error.
  template <class Matcher, class Member>
  const char* Object(const char* p, const RecordGuesses& guesses, RecordGuesses* learned,
                     const Matcher& matcher, const Member& member) {
    // A guess reads this many bytes after the separator; the value then starts before them.
    constexpr ptrdiff_t kReach = KeyPattern::kReach;
    size_t previous = RecordGuesses::kFirst;
    KeyMatch match;
    const char* value;
    if (const Guess& guess = guesses.after[previous];
        end_ - p > kReach && guess.pattern.Matches(p + 1)) {
      if (!reader_.OpenAt(p)) return reader_.cursor();
      match = guess.match;
      value = p + 1 + guess.pattern.size();
    } else {
      reader_.Seek(p);
      std::string_view key;
      if (!reader_.EnterObject(key)) return reader_.cursor();
      match = Miss(key, matcher, learned, previous);
      value = reader_.cursor();
      if (value == end_) return Truncated();
    }
    for (;;) {
      p = member(match, value);
      previous = match.slot;
      if (end_ - p > kReach) {
        if (*p == ',') {
          const Guess& guess = guesses.after[previous];
          if (guess.pattern.Matches(p + 1)) {
            match = guess.match;
            value = p + 1 + guess.pattern.size();
            continue;
          }
        } else if (*p == '}') {
          reader_.Closed();
          return p + 1;
        }
      }
      reader_.Seek(p);
      std::string_view key;
      if (!reader_.NextKey(key)) return reader_.cursor();
      match = Miss(key, matcher, learned, previous);
      value = reader_.cursor();
      if (value == end_) return Truncated();
    }
  }

  // A record field's value at `v`: an object is decoded member by member, null leaves the
  // record as it was, anything else is a type error.
  template <class Matcher, class Member>
  const char* Record(const char* v, const char* name, const RecordGuesses& guesses,
                     RecordGuesses* learned, const Matcher& matcher, const Member& member) {
    if (*v != '{') {
      reader_.Seek(v);
      const ValueKind kind = reader_.PeekValue();
      if (kind != ValueKind::kObject) {
        Mismatch(kind, {"", name}, name);
        return reader_.cursor();
      }
      v = reader_.cursor();
    }
    return Object(v, guesses, learned, matcher, member);
  }

  // Field values at `v`, which is never the end of the text. The compact forms are inline; the
  // general paths (white space, escapes, mismatches, long numbers) are calls, so that the hot
  // code stays small.
  [[gnu::always_inline]] const char* Text(const char* v, std::string_view& field, FieldPath path) {
    if (*v == '"') {
      if (const char* close = platform::json::FindPlainEnd(v + 1, end_)) {
        field = std::string_view(v + 1, static_cast<size_t>(close - (v + 1)));
        return close + 1;
      }
    }
    return TextSlow(v, field, path);
  }

  [[gnu::noinline]] const char* TextSlow(const char* v, std::string_view& field, FieldPath path) {
    reader_.Seek(v);
    const ValueKind kind = reader_.PeekValue();
    if (kind != ValueKind::kString) {
      Mismatch(kind, path, "string");
      return reader_.cursor();
    }
    platform::json::StringToken token;
    if (reader_.ReadString(token)) {
      if (token.plain) {
        field = token.raw;
      } else {
        char* const out = list_.text.Room(platform::json::kMaxUnescapeGrowth * token.raw.size());
        field = list_.text.Commit(
            static_cast<size_t>(platform::json::UnescapeTo(token.raw, out) - out));
      }
    }
    return reader_.cursor();
  }

  [[gnu::always_inline]] const char* Integer(const char* v, int64_t& field, FieldPath path) {
    if (const char* after = platform::json::ParseCompactInteger(v, end_, field)) return after;
    return IntegerSlow(v, field, path);
  }

  [[gnu::noinline]] const char* IntegerSlow(const char* v, int64_t& field, FieldPath path) {
    reader_.Seek(v);
    const ValueKind kind = reader_.PeekValue();
    if (kind != ValueKind::kNumber) {
      Mismatch(kind, path, "int64");
      return reader_.cursor();
    }
    if (reader_.ReadShortInteger(field)) return reader_.cursor();
    std::string_view literal;
    if (!reader_.ReadNumber(literal)) return reader_.cursor();
    if (const std::optional<int64_t> value = platform::json::ParseInt64(literal)) {
      field = *value;
    } else {
      FieldTypeError("number", literal, path, "int64");
    }
    return reader_.cursor();
  }

  [[gnu::always_inline]] const char* Boolean(const char* v, bool& field, FieldPath path) {
    const ptrdiff_t left = end_ - v;
    if (left >= 4 && std::memcmp(v, "true", 4) == 0) {
      field = true;
      return v + 4;
    }
    if (left >= 5 && std::memcmp(v, "false", 5) == 0) {
      field = false;
      return v + 5;
    }
    return BooleanSlow(v, field, path);
  }

  [[gnu::noinline]] const char* BooleanSlow(const char* v, bool& field, FieldPath path) {
    reader_.Seek(v);
    const ValueKind kind = reader_.PeekValue();
    if (kind != ValueKind::kBool) {
      Mismatch(kind, path, "bool");
    } else {
      reader_.ReadBool(field);
    }
    return reader_.cursor();
  }

  // An unknown member's value: mostly a plain string, which needs no container bookkeeping.
  const char* Skip(const char* v) {
    if (*v == '"') {
      if (const char* close = platform::json::FindPlainEnd(v + 1, end_)) return close + 1;
    }
    return SkipSlow(v);
  }

  [[gnu::noinline]] const char* SkipSlow(const char* v) {
    reader_.Seek(v);
    reader_.SkipValue();
    return reader_.cursor();
  }

  const char* LocalEndpoint(const char* v, localEndpoint& record) {
    static constexpr const char* kRecord = "localEndpoint";
    return Record(v, kRecord, state_.guesses->local_endpoint, Learned(&Guesses::local_endpoint),
                  FixedKeys{kLocalEndpointTable}, [&](const KeyMatch& m, const char* value) {
                    switch (m.field) {
                      case kLocalServiceName:
                        return Text(value, record.ServiceName, {kRecord, "serviceName"});
                      case kLocalIpv4:
                        return Text(value, record.Ipv4, {kRecord, "ipv4"});
                      default:
                        return Skip(value);
                    }
                  });
  }

  const char* RemoteEndpoint(const char* v, remoteEndpoint& record) {
    static constexpr const char* kRecord = "remoteEndpoint";
    return Record(v, kRecord, state_.guesses->remote_endpoint, Learned(&Guesses::remote_endpoint),
                  FixedKeys{kRemoteEndpointTable}, [&](const KeyMatch& m, const char* value) {
                    switch (m.field) {
                      case kRemoteIpv4:
                        return Text(value, record.Ipv4, {kRecord, "ipv4"});
                      case kRemotePort:
                        return Integer(value, record.Port, {kRecord, "port"});
                      default:
                        return Skip(value);
                    }
                  });
  }

  static constexpr const char* kTagsRecord = "tags";

  static std::string_view& TagField(tags& record, int field) {
    switch (field) {
      case kHttpMethod:
        return record.HttpMethod;
      case kHttpPath:
        return record.HttpPath;
      case kMvcControllerClass:
        return record.MvcControllerClass;
      default:
        return record.MvcControllerMethod;
    }
  }

  // REQUIRES: `field` is one of the four tags.
  const char* FixedTag(const char* v, tags& record, int field) {
    return Text(v, TagField(record, field), {kTagsRecord, kTagsKeys[field].key.data()});
  }

  // `row`: the span's captured tags, with path tags; null without.
  template <bool kWithExtra>
  const char* Tags(const char* v, tags& record, std::string_view* row) {
    if constexpr (!kWithExtra) {
      return Record(v, kTagsRecord, state_.guesses->tags, Learned(&Guesses::tags),
                    FixedKeys{kTagsTable}, [&](const KeyMatch& m, const char* value) {
                      if (m.field == kUnknownField) return Skip(value);
                      return FixedTag(value, record, m.field);
                    });
    } else {
      return Record(
          v, kTagsRecord, state_.guesses->tags, Learned(&Guesses::tags),
          TagKeysWithExtra{*state_.extra}, [&](const KeyMatch& m, const char* value) {
            if (m.extra == 0) {
              if (m.field == kUnknownField) return Skip(value);
              return FixedTag(value, record, m.field);
            }
            // One value for several fields: each keeps its own value unless a string is read.
            const FieldPath path =
                m.field != kUnknownField
                    ? FieldPath{kTagsRecord, kTagsKeys[m.field].key.data()}
                    : FieldPath{
                          kTagsRecord,
                          state_.extra->name(static_cast<size_t>(__builtin_ctz(m.extra))).c_str()};
            std::string_view text(nullptr, 0);
            const char* const after = Text(value, text, path);
            if (text.data() != nullptr) {
              if (m.field != kUnknownField) TagField(record, m.field) = text;
              for (uint32_t bits = m.extra; bits != 0; bits &= bits - 1) {
                row[__builtin_ctz(bits)] = text;
              }
            }
            return after;
          });
    }
  }

  template <bool kWithExtra>
  const char* SpanMember(const KeyMatch& m, const char* v, TraceMsg& span, std::string_view* row) {
    switch (m.field) {
      case kTraceId:
        return Text(v, span.TraceId, {"", "traceId"});
      case kId:
        return Text(v, span.Id, {"", "id"});
      case kKind:
        return Text(v, span.Kind, {"", "kind"});
      case kName:
        return Text(v, span.Name, {"", "name"});
      case kTimestamp:
        return Integer(v, span.Timestamp, {"", "timestamp"});
      case kParentId:
        return Text(v, span.ParentId, {"", "parentId"});
      case kDuration:
        return Integer(v, span.Duration, {"", "duration"});
      case kLocalEndpoint:
        return LocalEndpoint(v, span.LocalEndpoint);
      case kRemoteEndpoint:
        return RemoteEndpoint(v, span.RemoteEndpoint);
      case kTags:
        return Tags<kWithExtra>(v, span.Tags, row);
      case kShared:
        return Boolean(v, span.Shared, {"", "shared"});
      default:
        return Skip(v);
    }
  }

  // One array element at `p`: an object fills `span`, null leaves it a zero span, anything
  // else is a type error.
  template <bool kWithExtra>
  const char* Span(const char* p, TraceMsg& span, std::string_view* row) {
    if (p >= end_ || *p != '{') {
      reader_.Seek(p);
      const ValueKind kind = reader_.PeekValue();
      switch (kind) {
        case ValueKind::kObject:
          p = reader_.cursor();
          break;
        case ValueKind::kNull:
          reader_.ReadNull();
          return reader_.cursor();
        case ValueKind::kNone:
          return reader_.cursor();
        default:
          TypeError(platform::json::KindName(kind), "value of type TraceMsg");
          reader_.SkipValue();
          return reader_.cursor();
      }
    }
    return Object(p, state_.guesses->span, Learned(&Guesses::span), FixedKeys{kSpanTable},
                  [&](const KeyMatch& m, const char* value) {
                    return SpanMember<kWithExtra>(m, value, span, row);
                  });
  }

  // The top-level array, at the reader's cursor.
  template <bool kWithExtra>
  void Array() {
    if (!reader_.EnterArray()) return;
    const char* p = reader_.cursor();
    for (;;) {
      TraceMsg& span = list_.spans.emplace_back();
      std::string_view* const row = kWithExtra ? AddRow() : nullptr;
      p = Span<kWithExtra>(p, span, row);
      if (p < end_) {
        if (*p == ',') {
          ++p;
          continue;
        }
        if (*p == ']') {
          reader_.Closed();
          reader_.Seek(p + 1);
          return;
        }
      }
      reader_.Seek(p);
      if (!reader_.NextElement()) return;
      p = reader_.cursor();
    }
  }

  DecoderState& state_;
  platform::json::Reader& reader_;
  const char* const end_;
  SpanList& list_;
  size_t width_ = 0;  // captured tags per span
};

// Like comparing with TraceMsg{}, without a call per text field.
bool IsZeroSpan(const TraceMsg& s) {
  return s.TraceId.empty() && s.Id.empty() && s.Kind.empty() && s.Name.empty() &&
         s.Timestamp == 0 && s.ParentId.empty() && s.Duration == 0 &&
         s.LocalEndpoint.ServiceName.empty() && s.LocalEndpoint.Ipv4.empty() &&
         s.RemoteEndpoint.Ipv4.empty() && s.RemoteEndpoint.Port == 0 && s.Tags.HttpMethod.empty() &&
         s.Tags.HttpPath.empty() && s.Tags.MvcControllerClass.empty() &&
         s.Tags.MvcControllerMethod.empty() && !s.Shared;
}

}  // namespace

platform::base::MaybeError CheckPathTags(const std::vector<std::string>& names) {
  if (names.size() > kMaxPathTags) {
    return platform::base::Error{"at most " + std::to_string(kMaxPathTags) + " path tags, not " +
                                 std::to_string(names.size())};
  }
  for (const std::string& name : names) {
    if (name.empty()) return platform::base::Error{"a path tag name is empty"};
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return platform::base::Error{"path tag name \"" + name + "\" is not ASCII"};
    }
  }
  return platform::base::kOk;
}

struct SpanDecoder::Impl {
  explicit Impl(const SpanDecoderOptions& options)
      : extra(options.path_tags.empty() ? std::nullopt
                                        : std::optional<ExtraTags>(options.path_tags)),
        guesses(InitialGuesses(extra ? &*extra : nullptr)),
        state(extra ? &*extra : nullptr, guesses, &guesses) {}

  std::optional<ExtraTags> extra;
  Guesses guesses;
  DecoderState state;
};

SpanDecoder::SpanDecoder(const SpanDecoderOptions& options) {
  if (!CheckPathTags(options.path_tags).ok()) std::abort();
  impl_ = std::make_unique<Impl>(options);
}

SpanDecoder::~SpanDecoder() = default;
SpanDecoder::SpanDecoder(SpanDecoder&&) noexcept = default;
SpanDecoder& SpanDecoder::operator=(SpanDecoder&&) noexcept = default;

const DecodeError* SpanDecoder::Decode(std::string_view msg, SpanList& list) {
  constexpr size_t kZeroSpans = 3;
  Run(impl_->state, msg, list).Decode(kZeroSpans);
  return impl_->state.has_error ? &impl_->state.error : nullptr;
}

std::optional<DecodeError> DecodeSpans(std::string_view msg, SpanList& list) {
  DecoderState state(nullptr, DefaultGuesses(), nullptr);
  // A fresh list is decoded into in place, a syntax error restoring its zero spans by count;
  // any other is only replaced at the end, so that an error leaves it as it was.
  if (list.text.empty() && SpanListWriter::Extra(list).empty() &&
      std::all_of(list.spans.begin(), list.spans.end(), IsZeroSpan)) {
    Run(state, msg, list).Decode(list.spans.size());
  } else {
    SpanList scratch;
    if (Run(state, msg, scratch).Decode(0)) list = std::move(scratch);
  }
  if (!state.has_error) return std::nullopt;
  return std::move(state.error);
}

}  // namespace service
