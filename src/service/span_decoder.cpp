#include "service/span_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/number.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/unicode.hpp"

namespace service {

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

// Where a value was headed, for type error texts: "TraceMsg.<record>.<key>". Two plain
// pointers, so that it travels in registers on the hot path.
struct FieldPath {
  const char* record;  // "" for the span's own fields
  const char* key;
};

// One decoding run. Decoded text that is not a plain slice of the message is appended to
// `text`; the caller drops it again if the message turns out to be malformed.
class SpanDecoder {
 public:
  SpanDecoder(std::string_view msg, std::vector<std::unique_ptr<std::string>>& text)
      : reader_(msg, kMaxDepth), text_(text) {}

  platform::json::Reader& reader() { return reader_; }
  std::optional<DecodeError>& type_error() { return type_error_; }

  // Records a type error unless one was recorded before: only the first is reported.
  void TypeError(std::string_view found, std::string_view target) {
    if (type_error_) return;
    std::string text = "json: cannot unmarshal ";
    text.append(found).append(" into ").append(target);
    type_error_ = DecodeError{DecodeError::Kind::kType, std::move(text)};
  }

  void FieldTypeError(std::string_view found, FieldPath path, std::string_view type) {
    if (type_error_) return;
    std::string target = "field TraceMsg.";
    if (*path.record != '\0') target.append(path.record).append(".");
    target.append(path.key).append(" of type ").append(type);
    TypeError(found, target);
  }

  // A value of a kind the field cannot hold: null leaves the field alone, anything else is
  // a type error and is skipped.
  void Mismatch(ValueKind kind, FieldPath path, std::string_view type) {
    switch (kind) {
      case ValueKind::kNone:
        return;
      case ValueKind::kNull:
        reader_.ReadNull();
        return;
      default:
        FieldTypeError(platform::json::KindName(kind), path, type);
        reader_.SkipValue();
    }
  }

  // Text and Integer are forced inline into the member dispatch: they run for nearly every
  // member, and a call would put the reader's cursor through memory each time. Only their
  // compact fast paths are inline; the general paths (white space, escapes, mismatches, long
  // numbers) are calls, so that the hot code stays small.
  [[gnu::always_inline]] void Text(std::string_view& field, FieldPath path) {
    if (!reader_.ReadPlainString(field)) TextSlow(field, path);
  }

  [[gnu::noinline]] void TextSlow(std::string_view& field, FieldPath path) {
    const ValueKind kind = reader_.PeekValue();
    if (kind != ValueKind::kString) return Mismatch(kind, path, "string");
    platform::json::StringToken token;
    if (!reader_.ReadString(token)) return;
    if (token.plain) {
      field = token.raw;
    } else {
      std::string& decoded = *text_.emplace_back(std::make_unique<std::string>());
      platform::json::Unescape(token.raw, decoded);
      field = decoded;
    }
  }

  [[gnu::always_inline]] void Integer(int64_t& field, FieldPath path) {
    if (!reader_.ReadCompactInteger(field)) IntegerSlow(field, path);
  }

  [[gnu::noinline]] void IntegerSlow(int64_t& field, FieldPath path) {
    const ValueKind kind = reader_.PeekValue();
    if (kind != ValueKind::kNumber) return Mismatch(kind, path, "int64");
    if (reader_.ReadShortInteger(field)) return;
    std::string_view literal;
    if (!reader_.ReadNumber(literal)) return;
    if (const std::optional<int64_t> value = platform::json::ParseInt64(literal)) {
      field = *value;
    } else {
      FieldTypeError(std::string("number ").append(literal), path, "int64");
    }
  }

  [[gnu::always_inline]] void Boolean(bool& field, FieldPath path) {
    if (!reader_.ReadCompactBool(field)) BooleanSlow(field, path);
  }

  [[gnu::noinline]] void BooleanSlow(bool& field, FieldPath path) {
    const ValueKind kind = reader_.PeekValue();
    if (kind != ValueKind::kBool) return Mismatch(kind, path, "bool");
    reader_.ReadBool(field);
  }

  // An object value, member by member through `on_member(key)`, which must consume the
  // member's value.
  template <class OnMember>
  void Record(FieldPath path, std::string_view type, OnMember on_member) {
    const ValueKind kind = reader_.PeekValue();
    if (kind != ValueKind::kObject) return Mismatch(kind, path, type);
    std::string_view key;
    if (!reader_.EnterObject(key)) return;
    do {
      on_member(key);
    } while (reader_.NextKey(key));
  }

  void LocalEndpoint(localEndpoint& record) {
    static constexpr const char* kRecord = "localEndpoint";
    Record({"", kRecord}, kRecord, [&](std::string_view key) {
      switch (kLocalEndpointTable.Match(key, reader_.ReadableFrom(key))) {
        case kLocalServiceName:
          return Text(record.ServiceName, {kRecord, "serviceName"});
        case kLocalIpv4:
          return Text(record.Ipv4, {kRecord, "ipv4"});
        default:
          reader_.SkipValue();
      }
    });
  }

  void RemoteEndpoint(remoteEndpoint& record) {
    static constexpr const char* kRecord = "remoteEndpoint";
    Record({"", kRecord}, kRecord, [&](std::string_view key) {
      switch (kRemoteEndpointTable.Match(key, reader_.ReadableFrom(key))) {
        case kRemoteIpv4:
          return Text(record.Ipv4, {kRecord, "ipv4"});
        case kRemotePort:
          return Integer(record.Port, {kRecord, "port"});
        default:
          reader_.SkipValue();
      }
    });
  }

  void Tags(tags& record) {
    static constexpr const char* kRecord = "tags";
    Record({"", kRecord}, kRecord, [&](std::string_view key) {
      switch (kTagsTable.Match(key, reader_.ReadableFrom(key))) {
        case kHttpMethod:
          return Text(record.HttpMethod, {kRecord, "http.method"});
        case kHttpPath:
          return Text(record.HttpPath, {kRecord, "http.path"});
        case kMvcControllerClass:
          return Text(record.MvcControllerClass, {kRecord, "mvc.controller.class"});
        case kMvcControllerMethod:
          return Text(record.MvcControllerMethod, {kRecord, "mvc.controller.method"});
        default:
          reader_.SkipValue();
      }
    });
  }

  void SpanMember(TraceMsg& span, std::string_view key) {
    switch (kSpanTable.Match(key, reader_.ReadableFrom(key))) {
      case kTraceId:
        return Text(span.TraceId, {"", "traceId"});
      case kId:
        return Text(span.Id, {"", "id"});
      case kKind:
        return Text(span.Kind, {"", "kind"});
      case kName:
        return Text(span.Name, {"", "name"});
      case kTimestamp:
        return Integer(span.Timestamp, {"", "timestamp"});
      case kParentId:
        return Text(span.ParentId, {"", "parentId"});
      case kDuration:
        return Integer(span.Duration, {"", "duration"});
      case kLocalEndpoint:
        return LocalEndpoint(span.LocalEndpoint);
      case kRemoteEndpoint:
        return RemoteEndpoint(span.RemoteEndpoint);
      case kTags:
        return Tags(span.Tags);
      case kShared:
        return Boolean(span.Shared, {"", "shared"});
      default:
        reader_.SkipValue();
    }
  }

  // One array element: an object fills `span`, null leaves it a zero span.
  void Span(TraceMsg& span) {
    const ValueKind kind = reader_.PeekValue();
    switch (kind) {
      case ValueKind::kObject: {
        std::string_view key;
        if (!reader_.EnterObject(key)) return;
        do {
          SpanMember(span, key);
        } while (reader_.NextKey(key));
        return;
      }
      case ValueKind::kNull:
        reader_.ReadNull();
        return;
      case ValueKind::kNone:
        return;
      default:
        TypeError(platform::json::KindName(kind), "value of type TraceMsg");
        reader_.SkipValue();
    }
  }

 private:
  platform::json::Reader reader_;
  std::vector<std::unique_ptr<std::string>>& text_;
  std::optional<DecodeError> type_error_;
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

std::optional<DecodeError> DecodeSpans(std::string_view msg, SpanList& list) {
  // A syntax error must leave `list` exactly as it was, yet it shows only once the whole text
  // has been read. When the list holds nothing but zero spans (a fresh SpanList(n), the usual
  // case), the spans are decoded in place and a syntax error restores the zero spans by
  // count; otherwise they are decoded into a list of their own and handed over at the end.
  const size_t kept_text = list.text.size();
  const size_t kept_spans = list.spans.size();
  const bool in_place = std::all_of(list.spans.begin(), list.spans.end(), IsZeroSpan);
  std::vector<TraceMsg> scratch;
  std::vector<TraceMsg>& spans = in_place ? list.spans : scratch;

  SpanDecoder decoder(msg, list.text);
  platform::json::Reader& reader = decoder.reader();
  bool replace = false;
  const ValueKind kind = reader.PeekValue();
  switch (kind) {
    case ValueKind::kArray: {
      replace = true;
      spans.clear();
      // A span takes a few hundred bytes of text: reserving by size saves most regrowth.
      constexpr size_t kBytesPerSpanGuess = 400, kMaxReserve = 64;
      spans.reserve(std::min(msg.size() / kBytesPerSpanGuess + 1, kMaxReserve));
      if (reader.EnterArray()) {
        do {
          decoder.Span(spans.emplace_back());
        } while (reader.NextElement());
      }
      break;
    }
    case ValueKind::kNull:
      replace = true;
      spans.clear();
      reader.ReadNull();
      break;
    case ValueKind::kNone:
      break;
    default:
      decoder.TypeError(platform::json::KindName(kind), "value of type []TraceMsg");
      reader.SkipValue();
  }
  reader.Finish();
  if (reader.failed()) {
    if (in_place) list.spans.assign(kept_spans, TraceMsg{});
    while (list.text.size() > kept_text) list.text.pop_back();
    return DecodeError{DecodeError::Kind::kSyntax, reader.error()};
  }
  if (replace) {
    if (!in_place) list.spans = std::move(scratch);
    // Text of the spans just replaced; erasing at the front leaves the new text in place.
    if (kept_text > 0) {
      list.text.erase(list.text.begin(), list.text.begin() + static_cast<ptrdiff_t>(kept_text));
    }
  }
  return std::move(decoder.type_error());
}

}  // namespace service
