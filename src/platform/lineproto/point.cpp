/*
 * Turns a measurement, tags and fields into an encoded Point, and keeps such points in a reusable
 * batch. EncodePoint validates first, orders tags and fields by key, then drives a PointBuilder
 * that appends small bytes to the point's local_ and records shared tag values by reference.
 * MakePoint encodes into a fresh point, PointBatch::AddPoint into a spare slot at the end of the
 * batch. A point's time is stored beside the line rather than in it, and RoundTime rounds it
 * separately to a precision.
 */
#include "platform/lineproto/point.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/lineproto/duration.hpp"
#include "platform/lineproto/impl/escape.hpp"

namespace platform::lineproto {
namespace {

// __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ using Int128 = __int128;

// Both ends are accepted, so the two lowest int64_t values and the highest one are refused.
constexpr int64_t kMinNanoTime = std::numeric_limits<int64_t>::min() + 2;
constexpr int64_t kMaxNanoTime = std::numeric_limits<int64_t>::max() - 1;

template <typename IsSpecial>
void AppendEscaped(std::string& out, std::string_view raw, IsSpecial is_special) {
  // Start of the run not yet copied. At a special byte the run and a backslash go out and start
  // moves onto that byte, which then leaves with the next run: "a=b" is written as "a", "\", "=b".
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!is_special(raw[i])) continue;
    out.append(raw, start, i - start);
    out.push_back('\\');
    start = i;
  }
  out.append(raw, start, raw.size() - start);
}

// Equal neighbours count as unsorted, so a true result also proves that there are no duplicates
// and the input can be used as it stands.
template <typename Keyed>
bool StrictlySorted(std::span<const Keyed> items) {
  for (size_t i = 1; i < items.size(); ++i) {
    if (!(items[i - 1].key < items[i].key)) return false;
  }
  return true;
}

// The items in ascending key order; of equal keys only the last given remains.
template <typename Keyed>
std::vector<const Keyed*> SortedByKey(std::span<const Keyed> items) {
  std::vector<const Keyed*> sorted;
  sorted.reserve(items.size());
  for (const Keyed& item : items) sorted.push_back(&item);
  // Stability keeps equal keys in the given order, so the last of a run is the last given: b, a=1,
  // a=2 becomes a=1, a=2, b, and the loop below keeps a=2 and b. The pointers refer into the
  // caller's span.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Keyed* a, const Keyed* b) { return a->key < b->key; });
  std::vector<const Keyed*> unique;
  unique.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
    unique.push_back(sorted[i]);
  }
  return unique;
}

void AppendFieldValue(std::string& out, const FieldValue& value) {
  // Ample for both number kinds: an int64_t takes at most 20 characters and a shortest-form double
  // at most 24, so to_chars cannot run out of room.
  char digits[32];
  if (const int64_t* i = std::get_if<int64_t>(&value)) {
    auto end = std::to_chars(digits, digits + sizeof digits, *i).ptr;
    out.append(digits, end);
    // The suffix alone tells the kinds apart: integer 5 becomes 5i, while the double 5.0 is
    // written as 5.
    out.push_back('i');
  } else if (const double* d = std::get_if<double>(&value)) {
    auto end = std::to_chars(digits, digits + sizeof digits, *d).ptr;
    out.append(digits, end);
  } else if (const bool* b = std::get_if<bool>(&value)) {
    out.append(*b ? "true" : "false");
  } else {
    std::string_view s = std::get<std::string_view>(value);
    out.push_back('"');
    AppendEscaped(out, s, [](char c) { return c == '"' || c == '\\'; });
    out.push_back('"');
  }
}

}  // namespace

void AppendEscapedMeasurement(std::string& out, std::string_view raw) {
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != ',' && raw[i] != ' ') continue;
    if (i > 0 && raw[i - 1] == '\\') continue;  // escaped already
    out.append(raw, start, i - start);
    out.push_back('\\');
    start = i;
  }
  out.append(raw, start, raw.size() - start);
}

void AppendEscapedTag(std::string& out, std::string_view raw) {
  const size_t base = out.size();
  // Grows to the room reserved for escaping, writes in place, then cuts back to the size actually
  // written. The raw text must not point into out, since resizing may move the buffer.
  out.resize(base + impl::kEscapeRoom(raw.size()));
  out.resize(base + impl::EscapeTag(out.data() + base, raw));
}

void AppendEscapedFieldKey(std::string& out, std::string_view raw) {
  AppendEscaped(out, raw, [](char c) { return c == ',' || c == '"' || c == ' ' || c == '='; });
}

void SharedTagValue::Assign(std::string_view raw) {
  if (escaped_ && escaped_.use_count() == 1) {
    // The last point that read the old text has let go of it (its release pairs with this).
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    escaped_ = std::make_shared<detail::EscapedText>();
  }
  detail::EscapedText& text = *escaped_;
  const size_t room = impl::kEscapeRoom(raw.size());
  // The old bytes are not carried over when the buffer grows, because the new text replaces them
  // entirely.
  if (text.capacity < room) {
    text.bytes = std::make_unique_for_overwrite<char[]>(room);
    text.capacity = room;
  }
  text.size = impl::EscapeTag(text.bytes.get(), raw);
}

bool TagValue::empty() const {
  if (const std::string_view* r = raw()) return r->empty();
  return shared()->empty();
}

void Point::Reset() {
  local_.clear();
  shared_.clear();
  pieces_.clear();
  series_key_size_ = 0;
  line_size_ = 0;
  time_.reset();
}

// Assembles one point in place: small bytes go to the point's own buffer, shared values are
// referenced.
class PointBuilder {
 public:
  explicit PointBuilder(Point& point) : point_(point) {
    point_.Reset();
    point_.local_.reserve(64);
  }

  std::string& local() { return point_.local_; }

  // Needs a value that is not empty: a default-constructed one has no buffer to dereference. The
  // open local bytes are closed first to keep pieces in line order.
  void AddShared(const SharedTagValue& value) {
    CloseLocal();
    point_.shared_.push_back(value.escaped_);
    // The size after the push is 1 + the new index, as Piece::source wants; 0 stands for local_.
    point_.pieces_.push_back({point_.shared_.size(), 0, value.escaped_->size});
    size_ += value.escaped_->size;
  }

  size_t size() const { return size_ + (point_.local_.size() - local_start_); }

  // Leaves the point empty: it was refused.
  void Abandon() { point_.Reset(); }

  void Finish(size_t series_key_size, std::optional<Time> time) {
    CloseLocal();
    // Added after the last piece is closed, so no piece or size counts it. The field part is
    // always local, so the newline directly follows the last piece.
    point_.local_.push_back('\n');
    point_.series_key_size_ = series_key_size;
    point_.line_size_ = size_;
    point_.time_ = time;
  }

 private:
  // Records the open bytes as an offset, not a pointer, because local_ may still reallocate. With
  // nothing open, as between two adjacent shared values, no empty piece is made.
  void CloseLocal() {
    if (point_.local_.size() > local_start_) {
      point_.pieces_.push_back({0, local_start_, point_.local_.size() - local_start_});
      size_ += point_.local_.size() - local_start_;
    }
    local_start_ = point_.local_.size();
  }

  Point& point_;
  // Where the bytes of local_ that belong to no piece yet begin.
  size_t local_start_ = 0;
  // Bytes in closed pieces only; size() adds the open ones.
  size_t size_ = 0;
};

namespace {

MaybeError EncodePoint(Point& out, std::string_view measurement, std::span<const Tag> tags,
                       std::span<const Field> fields, std::optional<Time> time) {
  // These checks run before the builder resets the point, so a refusal here leaves out untouched.
  // They cover every field given, even one that a later duplicate would replace.
  if (fields.empty()) return Error{"Point without fields is unsupported"};
  for (const Field& field : fields) {
    if (field.key.empty()) return Error{"all fields must have non-empty names"};
    if (const double* d = std::get_if<double>(&field.value); d && !std::isfinite(*d)) {
      return Error{"invalid number"};
    }
  }
  if (time) {
    int64_t ns = time->time_since_epoch().count();
    if (ns < kMinNanoTime || ns > kMaxNanoTime) {
      return Error{"time outside range " + std::to_string(kMinNanoTime) + " - " +
                   std::to_string(kMaxNanoTime)};
    }
  }

  std::vector<const Tag*> sorted_tags;
  std::vector<const Field*> sorted_fields;
  // Input already in strict order is walked directly, without allocating the pointer vectors.
  bool tags_in_order = StrictlySorted(tags);
  bool fields_in_order = StrictlySorted(fields);
  if (!tags_in_order) sorted_tags = SortedByKey(tags);
  if (!fields_in_order) sorted_fields = SortedByKey(fields);
  auto for_each_tag = [&](auto&& visit) {
    if (tags_in_order) {
      for (const Tag& tag : tags) visit(tag);
    } else {
      for (const Tag* tag : sorted_tags) visit(*tag);
    }
  };
  auto for_each_field = [&](auto&& visit) {
    if (fields_in_order) {
      for (const Field& field : fields) visit(field);
    } else {
      for (const Field* field : sorted_fields) visit(*field);
    }
  };

  PointBuilder builder(out);
  AppendEscapedMeasurement(builder.local(), measurement);
  for_each_tag([&](const Tag& tag) {
    // Duplicates are resolved before this test, so host=a followed by host with an empty value
    // leaves out the tag altogether.
    if (tag.key.empty() || tag.value.empty()) return;
    builder.local().push_back(',');
    AppendEscapedTag(builder.local(), tag.key);
    builder.local().push_back('=');
    if (const std::string_view* raw = tag.value.raw()) {
      AppendEscapedTag(builder.local(), *raw);
    } else {
      builder.AddShared(*tag.value.shared());
    }
  });
  size_t series_key_size = builder.size();

  std::optional<size_t> refused;
  for_each_field([&](const Field& field) {
    // Counts the escaped series key but the raw field key. With a series key of 65530 bytes, a
    // 1-byte field key gives 65535 and passes; a 2-byte key gives 65536 and is refused.
    size_t total = series_key_size + field.key.size() + 4;
    if (total > kMaxKeyLength && !refused) refused = total;
  });
  if (refused) {
    builder.Abandon();
    return Error{"max key length exceeded: " + std::to_string(*refused) + " > " +
                 std::to_string(kMaxKeyLength)};
  }

  builder.local().push_back(' ');
  bool first = true;
  for_each_field([&](const Field& field) {
    if (!first) builder.local().push_back(',');
    first = false;
    AppendEscapedFieldKey(builder.local(), field.key);
    builder.local().push_back('=');
    AppendFieldValue(builder.local(), field.value);
  });
  builder.Finish(series_key_size, time);
  return std::nullopt;
}

}  // namespace

Result<Point> MakePoint(std::string_view measurement, std::span<const Tag> tags,
                        std::span<const Field> fields, std::optional<Time> time) {
  Point point;
  if (MaybeError error = EncodePoint(point, measurement, tags, fields, time); !error.ok())
    return *error;
  return point;
}

std::string Point::SeriesKey() const {
  std::string out;
  out.reserve(series_key_size_);
  for (size_t i = 0; i < piece_count(); ++i) {
    std::string_view p = piece(i);
    // The series key may end inside a piece: "cpu,host=a v=1i" is one piece when the tag value is
    // raw, and only its first 10 bytes are taken.
    if (out.size() + p.size() >= series_key_size_) {
      out.append(p.substr(0, series_key_size_ - out.size()));
      break;
    }
    out.append(p);
  }
  return out;
}

std::string Point::Line() const {
  std::string out;
  // 21 is a space plus the longest time, 20 characters with its sign.
  out.reserve(line_size_ + 21);
  for (size_t i = 0; i < piece_count(); ++i) out.append(piece(i));
  if (time_) {
    out.push_back(' ');
    out.append(std::to_string(time_->time_since_epoch().count()));
  }
  return out;
}

void PointBatch::AddPoint(Point point) {
  if (size_ < points_.size()) {
    points_[size_] = std::move(point);
  } else {
    points_.push_back(std::move(point));
  }
  ++size_;
}

MaybeError PointBatch::AddPoint(std::string_view measurement, std::span<const Tag> tags,
                                std::span<const Field> fields, std::optional<Time> time) {
  // The slot is made before encoding. On refusal size_ stays put, so the slot remains a spare
  // outside points().
  if (size_ == points_.size()) points_.emplace_back();
  if (MaybeError error = EncodePoint(points_[size_], measurement, tags, fields, time);
      !error.ok()) {
    return error;
  }
  ++size_;
  return std::nullopt;
}

// The slot's pieces still name the released values, so it must not be read until it is encoded or
// assigned anew.
void PointBatch::RemoveLast() { points_[--size_].shared_.clear(); }

void PointBatch::Clear() {
  // The shared values are let go of, so that their owners may reuse them.
  for (size_t i = 0; i < size_; ++i) points_[i].shared_.clear();
  size_ = 0;
}

Result<PointBatch> PointBatch::Make(BatchConfig config) {
  if (config.precision.empty()) config.precision = "ns";
  if (config.precision == "ns") return PointBatch(std::move(config), 1);
  // A precision is a bare unit: "ms" is parsed as "1ms".
  std::string text = "1" + config.precision;
  std::optional<int64_t> nanos = ParseDuration(text);
  if (!nanos) return Error{"time: invalid duration \"" + text + "\""};
  return PointBatch(std::move(config), *nanos);
}

int64_t RoundTime(Time time, int64_t precision_nanos) {
  int64_t ns = time.time_since_epoch().count();
  if (precision_nanos <= 1) return ns;
  // Seconds from 0001-01-01 to 1970-01-01: the origin that rounding counts from.
  constexpr Int128 kZeroToUnix = Int128{62135596800} * 1'000'000'000;
  // The origin offset alone exceeds int64_t, hence 128 bits. It matters for steps that do not
  // divide it: with seven days, time 0 lies 3 days past a multiple and rounds to -259200 seconds.
  Int128 absolute = kZeroToUnix + ns;
  Int128 d = precision_nanos;
  Int128 r = absolute % d;
  if (r < 0) r += d;
  // With a precision of 1000, 1499 gives 1000 and 1500 gives 2000; -1500 gives -1000, since halves
  // go up, not away from zero.
  Int128 rounded = (r + r < d) ? absolute - r : absolute + (d - r);
  Int128 out = rounded - kZeroToUnix;
  // Rounding near either end can leave the 64-bit range, so the result is clamped and may then not
  // be a multiple.
  if (out > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (out < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(out);
}

}  // namespace platform::lineproto
