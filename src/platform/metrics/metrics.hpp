#pragma once
// The service's own metrics, in the Prometheus text exposition format (version 0.0.4).
//
// The hot path pays nothing shared: a Counter is a cell that one thread writes (a relaxed load
// and store on a cache line of its own, no locked instruction), and code that counts per
// partition or per thread keeps a cell of its own there. A SharedCounter takes writes from any
// thread (one atomic add) for what happens per request or per report, not per message. Values
// are summed or read only when a scrape renders them.
//
// A Registry holds collectors: functions that, at each scrape, write families of samples into an
// Exposition. A layer exposes its cells through a collector and keeps its types to itself.
//
// Thread safety: Counter: one writer, any readers. SharedCounter, Gauge and Histogram: any
// threads. Registry: Add before serving starts; Render from any thread, concurrently with the
// writers. Exposition: one render.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/mutex.hpp"

namespace platform::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A counter cell with a single writer thread; readable from any thread.
class alignas(64) Counter {
 public:
  void Add(uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A counter that any thread may add to.
class SharedCounter {
 public:
  void Add(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down, set or moved from any thread.
class Gauge {
 public:
  void Set(int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// A histogram of seconds over fixed upper bounds (ascending), observed from any thread.
class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);
  void Observe(double seconds) noexcept;

  struct Snapshot {
    std::vector<double> upper_bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> upper_bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bound, then +Inf; not cumulative
  std::atomic<uint64_t> sum_micros_{0};
};

// Cells keyed by a label value that persist once made (a partition's counters survive the
// sessions that write them). Lookup takes a lock, so a writer looks its cell up once (per claim,
// say) and then writes it without one. REQUIRES: one writer per key at a time.
template <typename Key, typename Cell>
class KeyedCells {
 public:
  Cell& For(const Key& key) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    for (auto& [k, cell] : cells_) {
      if (k == key) return *cell;
    }
    cells_.emplace_back(key, std::make_unique<Cell>());
    return *cells_.back().second;
  }
  // Calls visit(key, cell) for every cell, in the order the keys were first seen.
  template <typename Visit>
  void ForEach(Visit visit) const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    for (const auto& [k, cell] : cells_) visit(k, *cell);
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::pair<Key, std::unique_ptr<Cell>>> cells_ GUARDED_BY(mu_);
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes one scrape. Each family starts with Family() (its HELP and TYPE lines) and is followed
// by its samples; label values and help texts are escaped as the format asks.
class Exposition {
 public:
  // `type` is "counter", "gauge", "histogram" or "untyped".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  void Sample(std::string_view name, Labels labels, int64_t value);
  // The _bucket, _sum and _count samples of a histogram family `name`.
  void HistogramSamples(std::string_view name, Labels labels, const Histogram::Snapshot& snapshot);

  const std::string& text() const { return text_; }

 private:
  void Head(std::string_view name, Labels labels, std::string_view extra_key = {},
            std::string_view extra_value = {});
  std::string text_;
};

using Collector = std::function<void(Exposition&)>;

class Registry {
 public:
  // REQUIRES: before the first Render.
  void Add(Collector collector);
  // One scrape: every collector in the order added.
  std::string Render() const;

 private:
  std::vector<Collector> collectors_;
};

}  // namespace platform::metrics
