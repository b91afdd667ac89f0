/*
 * Turns counts held in memory into the text of a scrape. Observe updates a histogram's atomics,
 * Read copies them into a Snapshot, and HistogramSamples writes that out. Registry::Render passes
 * one fresh Exposition through the collectors, which append to the same string, so a collector
 * must call Family before the samples that belong to it.
 */
#include "platform/metrics/metrics.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform::metrics {
namespace {

// One pass over the input, so a backslash added here is not escaped again. Quotes matter only in
// label values, which are themselves quoted.
void AppendEscaped(std::string& out, std::string_view text, bool quote_too) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote_too) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // to_chars gives the shortest digits that read back as the same double, whatever the locale;
    // they fit well within 64 bytes.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
  }
}

}  // namespace

Histogram::Histogram(std::vector<double> upper_bounds)
    : upper_bounds_(std::move(upper_bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(upper_bounds_.size() + 1)) {}

void Histogram::Observe(double seconds) noexcept {
  // Bounds are inclusive: with bounds 0.1 and 0.5, a value of 0.1 lands in bucket 0, while 0.7
  // stops at index 2, the +Inf bucket.
  size_t i = 0;
  while (i < upper_bounds_.size() && seconds > upper_bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // Whole microseconds let the sum be an integer add: 0.25 s adds 250000. Zero or less adds
  // nothing, as the sum is unsigned.
  const double micros = seconds > 0 ? seconds * 1e6 : 0;
  sum_micros_.fetch_add(static_cast<uint64_t>(std::llround(micros)), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.upper_bounds = upper_bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i <= upper_bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // Taken from the buckets, the count equals the +Inf bucket even while Observe runs. The sum is
  // loaded apart and may differ by observations in progress.
  s.count = running;
  s.sum = static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6;
  return s;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ");
  AppendEscaped(text_, help, /*quote_too=*/false);
  text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::Head(std::string_view name, Labels labels, std::string_view extra_key,
                      std::string_view extra_value) {
  text_.append(name);
  // Without labels the braces are left out; either way the text ends in the blank that precedes
  // the value.
  if (labels.size() == 0 && extra_key.empty()) {
    text_ += ' ';
    return;
  }
  text_ += '{';
  bool first = true;
  auto one = [&](std::string_view key, std::string_view value) {
    if (!first) text_ += ',';
    first = false;
    text_.append(key).append("=\"");
    AppendEscaped(text_, value, /*quote_too=*/true);
    text_ += '"';
  };
  for (const auto& [key, value] : labels) one(key, value);
  if (!extra_key.empty()) one(extra_key, extra_value);
  text_ += "} ";
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  Head(name, labels);
  AppendNumber(text_, value);
  text_ += '\n';
}

void Exposition::Sample(std::string_view name, Labels labels, uint64_t value) {
  Head(name, labels);
  text_.append(std::to_string(value)).append("\n");
}

void Exposition::Sample(std::string_view name, Labels labels, int64_t value) {
  Head(name, labels);
  text_.append(std::to_string(value)).append("\n");
}

void Exposition::HistogramSamples(std::string_view name, Labels labels,
                                  const Histogram::Snapshot& snapshot) {
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < snapshot.cumulative.size(); ++i) {
    std::string le;
    if (i < snapshot.upper_bounds.size()) {
      AppendNumber(le, snapshot.upper_bounds[i]);
    } else {
      le = "+Inf";
    }
    Head(bucket, labels, "le", le);
    text_.append(std::to_string(snapshot.cumulative[i])).append("\n");
  }
  Sample(std::string(name) + "_sum", labels, snapshot.sum);
  Sample(std::string(name) + "_count", labels, snapshot.count);
}

void Registry::Add(Collector collector) { collectors_.push_back(std::move(collector)); }

std::string Registry::Render() const {
  Exposition out;
  // No lock guards the list, hence Add has to be finished before this runs.
  for (const Collector& collect : collectors_) collect(out);
  return out.text();
}

}  // namespace platform::metrics
