#pragma once
// InfluxDB line-protocol points and point batches, held in encoded form.
//
// A Point is made once from measurement, tags, fields and an optional time and keeps its line
// (without time) as a few pieces: its own small bytes (measurement, keys, short values, field
// part) and references to shared, pre-escaped tag values (SharedTagValue). A value that many
// points carry, such as a whole message text, is thus escaped once and never copied again.
//
// Line layout: measurement, then ",key=value" per tag in ascending byte order of the raw keys
// (tags with an empty key or value left out), one space, the fields "key=value" in ascending
// key order separated by commas, and, for a point with time, a space and the time.
// Escaping: measurement: comma and space get a backslash unless one precedes them already;
// tag keys and values: comma, space and equals sign get a backslash, nothing else changes;
// field keys: comma, double quote, space and equals sign get a backslash.
//
// A batch keeps the buffers of the points it drops, and a SharedTagValue reuses its buffer once
// no point holds it, so a task that clears and refills one batch per message reaches a steady
// state without allocation.
//
// Thread safety: Points and batches are values. A const Point may be read from several threads;
// a SharedTagValue's buffer never changes while points or copies share it, so points of
// different threads may share one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"

namespace platform::lineproto {

// The layer speaks the base layer's error vocabulary.
using base::Error;
using base::MaybeError;
using base::Result;

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The longest series key plus field key plus 4 that a point may have.
inline constexpr size_t kMaxKeyLength = 65535;

void AppendEscapedMeasurement(std::string& out, std::string_view raw);
void AppendEscapedTag(std::string& out, std::string_view raw);  // tag keys and tag values
void AppendEscapedFieldKey(std::string& out, std::string_view raw);

namespace detail {
// The bytes of an escaped tag value, in a buffer that grows without being filled first.
struct EscapedText {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  size_t capacity = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};
}  // namespace detail

// A tag value escaped once, shared by every point that carries it. Copies share the buffer.
class SharedTagValue {
 public:
  SharedTagValue() = default;
  explicit SharedTagValue(std::string_view raw) { Assign(raw); }

  // Escapes `raw` as the new value. The buffer is reused when no point or copy holds it any
  // more (a batch that was cleared); otherwise those keep the old text and a new buffer is made.
  void Assign(std::string_view raw);

  std::string_view escaped() const { return escaped_ ? escaped_->view() : ""; }
  bool empty() const { return escaped().empty(); }

 private:
  friend class PointBuilder;
  std::shared_ptr<detail::EscapedText> escaped_;  // never changed while shared
};

// A tag value as given to MakePoint: raw text (escaped into the point, borrowed only for the
// call) or a SharedTagValue (referenced by the point).
class TagValue {
 public:
  TagValue(std::string_view raw) : value_(raw) {}                      // NOLINT: implicit by design
  TagValue(const char* raw) : value_(std::string_view(raw)) {}         // NOLINT
  TagValue(const std::string& raw) : value_(std::string_view(raw)) {}  // NOLINT
  TagValue(std::string&&) = delete;  // would dangle: raw text is borrowed
  TagValue(SharedTagValue shared) : value_(std::move(shared)) {}  // NOLINT

  bool empty() const;
  const std::string_view* raw() const { return std::get_if<std::string_view>(&value_); }
  const SharedTagValue* shared() const { return std::get_if<SharedTagValue>(&value_); }

 private:
  std::variant<std::string_view, SharedTagValue> value_;
};

struct Tag {
  std::string_view key;
  TagValue value;
};

// Integer fields are written "<decimal>i", floats in shortest round-trip form, booleans as
// true/false and strings in double quotes (with double quotes and backslashes escaped).
using FieldValue = std::variant<int64_t, double, bool, std::string_view>;

struct Field {
  std::string_view key;
  FieldValue value;
};

class Point {
 public:
  Point() = default;
  Point(const Point&) = default;
  Point& operator=(const Point&) = default;
  Point(Point&&) noexcept = default;
  Point& operator=(Point&&) noexcept = default;

  // The line without time, as pieces in order. The byte right after the last piece (in the
  // same buffer) is a newline, so a sender can take it with the last piece. Views are valid
  // until the point is changed or destroyed (moving it keeps them valid).
  size_t piece_count() const { return pieces_.size(); }
  std::string_view piece(size_t i) const {
    const Piece& p = pieces_[i];
    const char* base = p.source == 0 ? local_.data() : shared_[p.source - 1]->bytes.get();
    return {base + p.offset, p.size};
  }
  size_t series_key_size() const { return series_key_size_; }
  size_t line_size() const { return line_size_; }  // without time and newline
  const std::optional<Time>& time() const { return time_; }

  // Copies, for tests and diagnostics. Line() writes the time in nanoseconds.
  std::string SeriesKey() const;
  std::string Line() const;

 private:
  friend class PointBuilder;
  friend class PointBatch;
  struct Piece {
    size_t source;  // 0: local_; else 1 + index into shared_
    size_t offset;
    size_t size;
  };
  // Drops the line and the references to shared values; keeps the buffers' capacity.
  void Reset();

  std::string local_;  // measurement, keys, raw values, field part, then a newline
  std::vector<std::shared_ptr<const detail::EscapedText>> shared_;  // keeps pieces alive
  std::vector<Piece> pieces_;
  size_t series_key_size_ = 0;
  size_t line_size_ = 0;
  std::optional<Time> time_;
};

// Encodes a point. Later duplicates of a tag or field key replace earlier ones. Fails with
// "max key length exceeded: N > 65535" when series key + field key + 4 exceeds kMaxKeyLength,
// and on a point without fields, an empty field key, a float that is not finite or a time
// outside the range of 64-bit nanoseconds.
Result<Point> MakePoint(std::string_view measurement, std::span<const Tag> tags,
                        std::span<const Field> fields, std::optional<Time> time = std::nullopt);

struct BatchConfig {
  std::string database;
  std::string precision;  // empty: "ns"
  std::string retention_policy;
  std::string write_consistency;
};

// An ordered list of points and the configuration they are written with. Only the precision
// reaches the wire (times are rounded to it); the other texts are kept for the caller.
class PointBatch {
 public:
  // Fails when "1" followed by the precision is not a duration.
  static Result<PointBatch> Make(BatchConfig config);

  void AddPoint(Point point);
  // Encodes a point at the end of the batch, as MakePoint does, into the buffers of a point
  // that Clear dropped: a batch cleared and refilled with points of similar size allocates
  // nothing. On refusal nothing is appended and MakePoint's error is returned.
  MaybeError AddPoint(std::string_view measurement, std::span<const Tag> tags,
                      std::span<const Field> fields, std::optional<Time> time = std::nullopt);
  // Drops the last point. REQUIRES: !points().empty().
  void RemoveLast();
  // Drops every point (and its references to shared values); the configuration stays.
  void Clear();
  std::span<const Point> points() const { return {points_.data(), size_}; }
  const BatchConfig& config() const { return config_; }
  int64_t precision_nanos() const { return precision_nanos_; }

 private:
  PointBatch(BatchConfig config, int64_t precision_nanos)
      : config_(std::move(config)), precision_nanos_(precision_nanos) {}
  BatchConfig config_;
  int64_t precision_nanos_;
  std::vector<Point> points_;  // the first size_ are in the batch, the rest kept for reuse
  size_t size_ = 0;
};

// `time` rounded to the nearest multiple of `precision_nanos` (halfway values upwards),
// counted from 0001-01-01 00:00:00 UTC as InfluxDB clients do; in nanoseconds since
// the Unix epoch.
int64_t RoundTime(Time time, int64_t precision_nanos);

}  // namespace platform::lineproto
