// Fuzzes the span decoder: it must never crash, must leave the list alone on a syntax error,
// must only ever hand out valid UTF-8, and must agree with simdjson (an independent parser)
// on well-formedness and on the decoded span fields wherever the two are comparable. The
// decoders a partition's task keeps are driven too: one that learns key order from every
// input into one reused list must give what a fresh list gives, and one configured with path
// tags must capture what the reference reads. The input is read where libFuzzer put it, so
// that a read past its end is caught.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/utf8.hpp"
#include "service/span_decoder.hpp"
#include "service/trace_msg.hpp"

namespace {

using service::DecodeError;
using service::SpanDecoder;
using service::SpanList;
using service::TraceMsg;

// The path tags of the configured decoder: usual names, one that is also a fixed tag, and two
// that differ only in case, so that exact and folded matches both count.
const std::vector<std::string> kPathTags = {"http.path", "http.route", "url.path", "Url.Path"};

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "span_decoder_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t length = platform::base::MultiByteRuneLength(s.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The span fields as owned text, so that the reference and the decoder can be compared.
struct Fields {
  std::string trace_id, id, kind, name, parent_id, service_name, local_ipv4, remote_ipv4;
  std::string http_method, http_path, mvc_class, mvc_method;
  int64_t timestamp = 0, duration = 0, port = 0;
  bool shared = false;
  std::vector<std::string> extra;  // captured tags, with path tags
  bool operator==(const Fields&) const = default;
};

Fields FromSpan(const TraceMsg& s) {
  Fields f;
  f.trace_id = s.TraceId;
  f.id = s.Id;
  f.kind = s.Kind;
  f.name = s.Name;
  f.parent_id = s.ParentId;
  f.service_name = s.LocalEndpoint.ServiceName;
  f.local_ipv4 = s.LocalEndpoint.Ipv4;
  f.remote_ipv4 = s.RemoteEndpoint.Ipv4;
  f.http_method = s.Tags.HttpMethod;
  f.http_path = s.Tags.HttpPath;
  f.mvc_class = s.Tags.MvcControllerClass;
  f.mvc_method = s.Tags.MvcControllerMethod;
  f.timestamp = s.Timestamp;
  f.duration = s.Duration;
  f.port = s.RemoteEndpoint.Port;
  f.shared = s.Shared;
  return f;
}

std::vector<Fields> FromList(const SpanList& list) {
  std::vector<Fields> fields;
  for (size_t i = 0; i < list.spans.size(); ++i) {
    Fields& f = fields.emplace_back(FromSpan(list.spans[i]));
    const service::PathTagValues values = list.PathTags(i);
    if (values.listed.empty()) continue;
    f.extra.assign(values.listed.begin(), values.listed.end());
    f.extra.emplace_back(values.request_method);
  }
  return fields;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A straightforward reading of the decoding rules over simdjson's DOM.
class Reference {
 public:
  // `extra_names`: the captured tags' names (path tags, then http.request.method); null for a
  // decoder without path tags.
  explicit Reference(const std::vector<std::string>* extra_names) : extra_names_(extra_names) {}

  bool type_error = false;
  bool comparable = true;  // false when the DOM cannot tell what the decoder should do

  // The key of `names` that `key` fills: exact match first, then ASCII case folding.
  static int Match(std::string_view key, std::initializer_list<std::string_view> names) {
    int i = 0;
    for (const std::string_view name : names) {
      if (name == key) return i;
      ++i;
    }
    i = 0;
    for (const std::string_view name : names) {
      if (AsciiEqualFold(name, key)) return i;
      ++i;
    }
    return -1;
  }

  void Text(simdjson::dom::element v, std::string& field) {
    if (v.is_null()) return;
    if (v.is_string()) {
      field = std::string(v.get_string().value_unsafe());
    } else {
      type_error = true;
    }
  }

  void Integer(simdjson::dom::element v, int64_t& field) {
    using simdjson::dom::element_type;
    switch (v.type()) {
      case element_type::NULL_VALUE:
        return;
      case element_type::INT64:
        field = v.get_int64().value_unsafe();
        return;
      case element_type::DOUBLE:
        // "-0" is a whole number for the decoder, but the DOM keeps no trace of how -0.0 was
        // written.
        if (v.get_double().value_unsafe() == 0) comparable = false;
        type_error = true;
        return;
      default:
        type_error = true;
    }
  }

  void Boolean(simdjson::dom::element v, bool& field) {
    if (v.is_null()) return;
    if (v.is_bool()) {
      field = v.get_bool().value_unsafe();
    } else {
      type_error = true;
    }
  }

  template <class OnMember>
  void Record(simdjson::dom::element v, OnMember on_member) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      type_error = true;
      return;
    }
    const simdjson::dom::object object = v.get_object().value_unsafe();
    for (const auto member : object) on_member(member.key, member.value);
  }

  // The captured tags `key` fills: the names equal to it, else those equal under folding.
  std::vector<size_t> ExtraMatches(std::string_view key) const {
    std::vector<size_t> exact, folded;
    for (size_t i = 0; i < extra_names_->size(); ++i) {
      if ((*extra_names_)[i] == key) exact.push_back(i);
      if (AsciiEqualFold((*extra_names_)[i], key)) folded.push_back(i);
    }
    return exact.empty() ? folded : exact;
  }

  void Span(simdjson::dom::element v, Fields& f) {
    if (extra_names_ != nullptr) f.extra.resize(extra_names_->size());
    Record(v, [&](std::string_view key, simdjson::dom::element value) {
      switch (Match(key, {"traceId", "id", "kind", "name", "timestamp", "parentId", "duration",
                          "localEndpoint", "remoteEndpoint", "tags", "shared"})) {
        case 0:
          return Text(value, f.trace_id);
        case 1:
          return Text(value, f.id);
        case 2:
          return Text(value, f.kind);
        case 3:
          return Text(value, f.name);
        case 4:
          return Integer(value, f.timestamp);
        case 5:
          return Text(value, f.parent_id);
        case 6:
          return Integer(value, f.duration);
        case 7:
          return Record(value, [&](std::string_view k, simdjson::dom::element x) {
            switch (Match(k, {"serviceName", "ipv4"})) {
              case 0:
                return Text(x, f.service_name);
              case 1:
                return Text(x, f.local_ipv4);
            }
          });
        case 8:
          return Record(value, [&](std::string_view k, simdjson::dom::element x) {
            switch (Match(k, {"ipv4", "port"})) {
              case 0:
                return Text(x, f.remote_ipv4);
              case 1:
                return Integer(x, f.port);
            }
          });
        case 9:
          return Record(value, [&](std::string_view k, simdjson::dom::element x) {
            if (extra_names_ != nullptr) {
              for (const size_t i : ExtraMatches(k)) Text(x, f.extra[i]);
            }
            switch (Match(
                k, {"http.method", "http.path", "mvc.controller.class", "mvc.controller.method"})) {
              case 0:
                return Text(x, f.http_method);
              case 1:
                return Text(x, f.http_path);
              case 2:
                return Text(x, f.mvc_class);
              case 3:
                return Text(x, f.mvc_method);
            }
          });
        case 10:
          return Boolean(value, f.shared);
      }
    });
  }

 private:
  const std::vector<std::string>* extra_names_;
};

// Inputs on which simdjson and the decoder are meant to decide alike: valid UTF-8 (the
// decoder repairs what simdjson refuses), no surrogate escapes (likewise), no key that only
// Unicode folding matches, and nesting within simdjson's limit.
bool Comparable(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  size_t open = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[' || c == '{') ++open;
    if (c == '\\' && i + 2 < text.size() && text[i + 1] == 'u' &&
        (text[i + 2] == 'd' || text[i + 2] == 'D')) {
      return false;  // possibly a surrogate; conservative
    }
  }
  if (open >= simdjson::DEFAULT_MAX_DEPTH) return false;
  return text.find("\xE2\x84\xAA") == std::string_view::npos &&
         text.find("\xC5\xBF") == std::string_view::npos;
}

void CheckAgainstSimdjson(std::string_view text, const DecodeError* error, const SpanList& list,
                          const std::vector<std::string>* extra_names) {
  static simdjson::dom::parser parser;
  const simdjson::padded_string padded(text.data(), text.size());
  simdjson::dom::element doc;
  const simdjson::error_code code = parser.parse(padded).get(doc);
  const bool ours_ok = !(error && error->kind == DecodeError::Kind::kSyntax);
  if (!ours_ok) {
    if (code == simdjson::SUCCESS) Fail("decoder refused valid JSON:", error->text);
    return;
  }
  if (code != simdjson::SUCCESS) {
    // simdjson refuses some numbers (beyond 64 bits, or infinite as a double) that are
    // well-formed JSON to the decoder.
    if (code == simdjson::NUMBER_ERROR || code == simdjson::DEPTH_ERROR) return;
    Fail("decoder accepted what simdjson refused:", simdjson::error_message(code));
  }

  Reference ref(extra_names);
  std::vector<Fields> want;
  const auto zero_span = [&] {
    Fields f;
    if (extra_names != nullptr) f.extra.resize(extra_names->size());
    return f;
  };
  if (doc.is_array()) {
    const simdjson::dom::array array = doc.get_array().value_unsafe();
    for (const simdjson::dom::element e : array) {
      Fields& f = want.emplace_back(zero_span());
      if (e.is_object()) {
        ref.Span(e, f);
      } else if (!e.is_null()) {
        ref.type_error = true;
      }
    }
  } else if (!doc.is_null()) {
    ref.type_error = true;
    want.assign(3, zero_span());
  }
  if (!ref.comparable) return;
  if (FromList(list) != want) Fail("decoded spans differ from the reference", text);
  if (ref.type_error != (error != nullptr)) {
    Fail(error ? "unexpected type error:" : "missing type error", error ? error->text : text);
  }
}

// What a fresh list gives, against what `list` holds after `error`.
void CheckSameAsFresh(const char* what, const DecodeError* error, const SpanList& list,
                      const std::optional<DecodeError>& fresh_error, const SpanList& fresh) {
  if ((error != nullptr) != fresh_error.has_value() ||
      (error != nullptr &&
       (error->kind != fresh_error->kind || error->text != fresh_error->text))) {
    Fail(what, error ? error->text : "no error");
  }
  if (FromList(list) != FromList(fresh) || list.text.size() != fresh.text.size()) Fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SpanList list(3);
  const std::optional<DecodeError> error = service::DecodeSpans(text, list);

  if (error && error->kind == DecodeError::Kind::kSyntax) {
    if (list.spans != std::vector<TraceMsg>(3) || !list.text.empty()) {
      Fail("syntax error changed the list:", error->text);
    }
  }
  if (error && error->text.empty()) Fail("error without text");
  for (const TraceMsg& s : list.spans) {
    for (const std::string_view t :
         {s.TraceId, s.Id, s.Kind, s.Name, s.ParentId, s.LocalEndpoint.ServiceName,
          s.LocalEndpoint.Ipv4, s.RemoteEndpoint.Ipv4, s.Tags.HttpMethod, s.Tags.HttpPath,
          s.Tags.MvcControllerClass, s.Tags.MvcControllerMethod}) {
      if (!IsValidUtf8(t)) Fail("decoded text is not valid UTF-8");
    }
  }
  const bool comparable = Comparable(text);
  if (comparable) CheckAgainstSimdjson(text, error ? &*error : nullptr, list, nullptr);

  // A partition task's decoder: one decoder, learning from every input, and one list, reused.
  static SpanDecoder learning;
  static SpanList reused;
  CheckSameAsFresh("reused list differs from a fresh one", learning.Decode(text, reused), reused,
                   error, list);

  // With path tags: the fixed fields as without them, the captured tags as the reference reads
  // them (which also says where a tag that is not text is a type error).
  static SpanDecoder configured({.path_tags = kPathTags});
  static SpanList configured_list;
  const DecodeError* configured_error = configured.Decode(text, configured_list);
  if ((configured_error != nullptr && configured_error->kind == DecodeError::Kind::kSyntax) !=
      (error && error->kind == DecodeError::Kind::kSyntax)) {
    Fail("path tags changed well-formedness");
  }
  std::vector<Fields> fixed = FromList(configured_list);
  for (Fields& f : fixed) f.extra.clear();
  if (fixed != FromList(list)) Fail("path tags changed the fixed fields", text);
  for (size_t i = 0; i < configured_list.spans.size(); ++i) {
    const service::PathTagValues values = configured_list.PathTags(i);
    if (values.listed.size() != kPathTags.size()) Fail("a span without its captured tags");
    for (const std::string_view t : values.listed) {
      if (!IsValidUtf8(t)) Fail("captured text is not valid UTF-8");
    }
  }
  if (comparable) {
    std::vector<std::string> names = kPathTags;
    names.emplace_back("http.request.method");
    CheckAgainstSimdjson(text, configured_error, configured_list, &names);
  }

  // Decoding again into the list just filled (no longer all zero spans, so the decoder takes
  // its other road) must give the same result, or leave the list as it is.
  const std::vector<Fields> before = FromList(list);
  const std::optional<DecodeError> again = service::DecodeSpans(text, list);
  if (again.has_value() != error.has_value() || (again && again->text != error->text)) {
    Fail("second decode gave another error", again ? again->text : "none");
  }
  if (FromList(list) != before) Fail("second decode gave other spans", text);
  return 0;
}
