#pragma once
// One tracing span as carried in a Kafka message (Zipkin v2 JSON, a fixed subset of its keys),
// and the span list of one message.
//
// Text fields are views: they point either into the message text itself or into the
// SpanList's own storage (for text whose decoded form differs from its raw bytes, such as
// escaped strings). A TraceMsg is therefore valid only while both the message text and the
// SpanList that holds it are alive, and until the list is decoded into again; it belongs to the
// one message being processed. A SpanList may be reused message after message by one thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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

// Decoded text that is not a plain slice of the message (escaped or repaired strings), in
// blocks that are kept when the store is cleared: a store reused message after message
// allocates only while its messages outgrow what it has held. Text handed out stays put until
// Clear, also when the store is moved. Not thread safe.
class TextStore {
 public:
  TextStore() = default;
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;
  TextStore(TextStore&&) = default;
  TextStore& operator=(TextStore&&) = default;

  // Room for up to `max` bytes of one string; Commit then keeps what was written.
  // REQUIRES: Commit before the next Room.
  char* Room(size_t max) {
    if (blocks_.empty() || blocks_[current_].capacity - used_ < max) NextBlock(max);
    return blocks_[current_].data.get() + used_;
  }
  // Keeps the first `size` bytes written at the last Room, as one more string.
  std::string_view Commit(size_t size) {
    const char* const at = blocks_[current_].data.get() + used_;
    used_ += size;
    ++strings_;
    return {at, size};
  }

  // Drops every string, keeping the blocks.
  void Clear() {
    current_ = 0;
    used_ = 0;
    strings_ = 0;
  }
  // How many strings the store holds.
  size_t size() const { return strings_; }
  bool empty() const { return strings_ == 0; }

 private:
  static constexpr size_t kBlockBytes = 4096;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
  };

  // Makes a block with room for `max` bytes current: the current one if nothing is in it yet,
  // else the next one; a block too small is replaced, as nothing in it is in use.
  void NextBlock(size_t max) {
    if (!blocks_.empty() && used_ > 0) ++current_;
    used_ = 0;
    if (current_ == blocks_.size()) blocks_.emplace_back();
    Block& block = blocks_[current_];
    if (block.capacity < max) {
      block.capacity = std::max(max, kBlockBytes);
      block.data = std::make_unique<char[]>(block.capacity);
    }
  }

  std::vector<Block> blocks_;
  size_t current_ = 0;  // the block being filled
  size_t used_ = 0;     // bytes in use in it
  size_t strings_ = 0;
};

// The values of the extra tags a decoder configured with path tags captures for one span
// (SpanDecoderOptions in span_decoder.hpp): empty text where a tag is absent, null or not text.
struct PathTagValues {
  std::span<const std::string_view> listed;  // one per configured name, in the configured order
  std::string_view request_method;           // "http.request.method"
};

// The spans of one message, in array order, plus the storage that their text fields may view.
// Not copyable: copies would leave views into the original's storage.
struct SpanList {
  std::vector<TraceMsg> spans;
  TextStore text;

  SpanList() = default;
  explicit SpanList(size_t zero_spans) : spans(zero_spans) {}
  SpanList(const SpanList&) = delete;
  SpanList& operator=(const SpanList&) = delete;
  SpanList(SpanList&&) = default;
  SpanList& operator=(SpanList&&) = default;

  // Back to what SpanList(zero_spans) holds, keeping the spans' and the text's storage.
  void Reset(size_t zero_spans) {
    spans.assign(zero_spans, TraceMsg{});
    text.Clear();
    extra_.clear();
    extra_width_ = 0;
  }

  // The extra tag values of span `i`, when the list was decoded by a decoder configured with
  // path tags; empty otherwise. REQUIRES: i < spans.size().
  PathTagValues PathTags(size_t i) const {
    if (extra_width_ == 0) return {};
    const std::string_view* const row = extra_.data() + i * extra_width_;
    return {{row, extra_width_ - 1}, row[extra_width_ - 1]};
  }

 private:
  friend class SpanListWriter;
  // extra_width_ values per span: the configured names', then http.request.method's.
  std::vector<std::string_view> extra_;
  size_t extra_width_ = 0;
};

}  // namespace service
