#pragma once
// One tracing span as carried in a Kafka message (Zipkin v2 JSON, a fixed subset of its keys).
//
// Text fields are views: they point either into the message text itself or into the
// SpanList's own storage (for text whose decoded form differs from its raw bytes, such as
// escaped strings). A TraceMsg is therefore valid only while both the message text and the
// SpanList that holds it are alive; it belongs to the one message being processed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace service {

struct localEndpoint {
  std::string_view ServiceName;  // "serviceName"
  std::string_view Ipv4;         // "ipv4"
  bool operator==(const localEndpoint&) const = default;
};

struct remoteEndpoint {
  std::string_view Ipv4;  // "ipv4"
  int64_t Port = 0;       // "port"
  bool operator==(const remoteEndpoint&) const = default;
};

// A fixed record of four tags, not an open map. The JSON keys contain dots; they are single keys.
struct tags {
  std::string_view HttpMethod;           // "http.method"
  std::string_view HttpPath;             // "http.path"
  std::string_view MvcControllerClass;   // "mvc.controller.class"
  std::string_view MvcControllerMethod;  // "mvc.controller.method"
  bool operator==(const tags&) const = default;
};

struct TraceMsg {
  std::string_view TraceId;       // "traceId"
  std::string_view Id;            // "id"
  std::string_view Kind;          // "kind"
  std::string_view Name;          // "name"
  int64_t Timestamp = 0;          // "timestamp", microseconds since the epoch
  std::string_view ParentId;      // "parentId"
  int64_t Duration = 0;           // "duration", microseconds
  localEndpoint LocalEndpoint;    // "localEndpoint"
  remoteEndpoint RemoteEndpoint;  // "remoteEndpoint"
  tags Tags;                      // "tags"
  bool Shared = false;            // "shared"
  bool operator==(const TraceMsg&) const = default;
};

// The spans of one message, in array order, plus the storage that their text fields may view.
// Not copyable: copies would leave views into the original's storage.
struct SpanList {
  std::vector<TraceMsg> spans;
  // Decoded text that is not a plain slice of the message. Each string has a heap home of its
  // own, so views stay valid as more are added; an empty store allocates nothing.
  std::vector<std::unique_ptr<std::string>> text;

  SpanList() = default;
  explicit SpanList(size_t zero_spans) : spans(zero_spans) {}
  SpanList(const SpanList&) = delete;
  SpanList& operator=(const SpanList&) = delete;
  SpanList(SpanList&&) = default;
  SpanList& operator=(SpanList&&) = default;

  // Back to what SpanList(zero_spans) holds, keeping the spans' storage for reuse.
  void Reset(size_t zero_spans) {
    spans.assign(zero_spans, TraceMsg{});
    text.clear();
  }
};

}  // namespace service
