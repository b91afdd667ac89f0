#include "service/span_decoder.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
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

// The field a key fills: an exact match wins, else a match under case folding. Lengths and
// first bytes are compared before anything else: most keys are decided by those alone.
template <size_t N>
int MatchField(const FieldKey (&fields)[N], std::string_view key) {
  if (key.empty()) return kUnknownField;
  for (const FieldKey& f : fields) {
    if (f.key.size() == key.size() && f.key[0] == key[0] && f.key == key) return f.field;
  }
  const auto first = static_cast<unsigned char>(key[0]);
  for (const FieldKey& f : fields) {
    // Every rune of the key stands for one letter of the name, in one to three bytes.
    const bool candidate = key.size() >= f.key.size() && key.size() <= 3 * f.key.size() &&
                           (first >= 0x80 || (first | 0x20) == (f.key[0] | 0x20));
    if (candidate && platform::json::EqualFoldAscii(key, f.key)) return f.field;
  }
  return kUnknownField;
}

// Where a value was headed, for type error texts: "TraceMsg.<record>.<key>".
struct FieldPath {
  std::string_view record;  // empty for the span's own fields
  std::string_view key;
};

// One decoding run. Decoded text that is not a plain slice of the message is appended to
// `text`; the caller drops it again if the message turns out to be malformed.
class SpanDecoder {
 public:
  SpanDecoder(std::string_view msg, std::deque<std::string>& text)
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
    if (!path.record.empty()) target.append(path.record).append(".");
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

  void Text(std::string_view& field, FieldPath path) {
    const ValueKind kind = reader_.PeekValue();
    if (kind != ValueKind::kString) return Mismatch(kind, path, "string");
    platform::json::StringToken token;
    if (!reader_.ReadString(token)) return;
    if (token.plain) {
      field = token.raw;
    } else {
      std::string& decoded = text_.emplace_back();
      platform::json::Unescape(token.raw, decoded);
      field = decoded;
    }
  }

  void Integer(int64_t& field, FieldPath path) {
    const ValueKind kind = reader_.PeekValue();
    if (kind != ValueKind::kNumber) return Mismatch(kind, path, "int64");
    std::string_view literal;
    if (!reader_.ReadNumber(literal)) return;
    if (const std::optional<int64_t> value = platform::json::ParseInt64(literal)) {
      field = *value;
    } else {
      FieldTypeError(std::string("number ").append(literal), path, "int64");
    }
  }

  void Boolean(bool& field, FieldPath path) {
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
    constexpr std::string_view kRecord = "localEndpoint";
    Record({"", kRecord}, kRecord, [&](std::string_view key) {
      switch (MatchField(kLocalEndpointKeys, key)) {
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
    constexpr std::string_view kRecord = "remoteEndpoint";
    Record({"", kRecord}, kRecord, [&](std::string_view key) {
      switch (MatchField(kRemoteEndpointKeys, key)) {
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
    constexpr std::string_view kRecord = "tags";
    Record({"", kRecord}, kRecord, [&](std::string_view key) {
      switch (MatchField(kTagsKeys, key)) {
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
    switch (MatchField(kSpanKeys, key)) {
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
  std::deque<std::string>& text_;
  std::optional<DecodeError> type_error_;
};

}  // namespace

std::optional<DecodeError> DecodeSpans(std::string_view msg, SpanList& list) {
  // Spans are decoded into a list of their own and handed over only once the whole text has
  // proved well-formed, so that a syntax error leaves `list` exactly as it was.
  const size_t kept_text = list.text.size();
  SpanDecoder decoder(msg, list.text);
  platform::json::Reader& reader = decoder.reader();
  std::vector<TraceMsg> spans;
  // A span takes a few hundred bytes of text: reserving by size saves most regrowth.
  constexpr size_t kBytesPerSpanGuess = 400, kMaxReserve = 64;
  spans.reserve(std::min(msg.size() / kBytesPerSpanGuess + 1, kMaxReserve));
  bool replace = false;
  const ValueKind kind = reader.PeekValue();
  switch (kind) {
    case ValueKind::kArray:
      replace = true;
      if (reader.EnterArray()) {
        do {
          decoder.Span(spans.emplace_back());
        } while (reader.NextElement());
      }
      break;
    case ValueKind::kNull:
      replace = true;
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
    while (list.text.size() > kept_text) list.text.pop_back();
    return DecodeError{DecodeError::Kind::kSyntax, reader.error()};
  }
  if (replace) {
    list.spans = std::move(spans);
    // Text of the spans just replaced; erasing at the front leaves the new text in place.
    list.text.erase(list.text.begin(), list.text.begin() + static_cast<ptrdiff_t>(kept_text));
  }
  return std::move(decoder.type_error());
}

}  // namespace service
