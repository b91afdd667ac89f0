#include "platform/fault/symbolizer.hpp"

#include <unistd.h>

#include <boost/stacktrace/frame.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <utility>

#include "platform/base/mutex.hpp"
#include "platform/fault/fault.hpp"

namespace platform::fault::internal {
namespace {

thread_local bool on_symbolizer_thread = false;

base::Mutex hook_mu;
std::function<void()> hook GUARDED_BY(hook_mu);

void RunHook() {
  std::function<void()> copy;
  {
    base::MutexLock lock(hook_mu);
    if (!hook) return;
    copy = hook;
  }
  copy();
}

// Appends `line` to `out` and returns true while `out` stays within `limit`; else appends the
// part that fits and returns false.
bool AppendCut(std::string& out, std::string_view line, size_t limit) {
  if (out.size() + line.size() > limit) {
    out.append(line.substr(0, limit - out.size()));
    return false;
  }
  out.append(line);
  return true;
}

// Runs on the symbolizer thread only. Throws what naming throws (std::bad_alloc).
void NameFrames(std::span<const void* const> frames, size_t limit, std::string& out) {
  out.clear();
  for (size_t i = 0; i < frames.size(); ++i) {
    boost::stacktrace::frame frame(frames[i]);
    std::string line =
        (i < 10 ? " " : "") + std::to_string(i) + "# " + boost::stacktrace::to_string(frame) + "\n";
    if (!AppendCut(out, line, limit)) break;
  }
}

// Serves naming requests on its thread, one at a time. Requests live on their callers' stacks
// and are queued through an intrusive list, so asking costs no allocation.
class Symbolizer {
 public:
  // The process's symbolizer; null when none can be made. A child made by fork(2) (which keeps
  // only the forking thread) gets a new one; the parent's is left alone, as its lock may have
  // been held at the fork.
  static Symbolizer* Instance() noexcept {
    static std::atomic<Symbolizer*> instance{nullptr};
    const pid_t pid = ::getpid();
    Symbolizer* current = instance.load(std::memory_order_acquire);
    while (current == nullptr || current->pid_ != pid) {
      auto* fresh = new (std::nothrow) Symbolizer(pid);
      if (fresh == nullptr) return nullptr;
      if (instance.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
        return fresh;
      }
      delete fresh;  // another thread made one first; `current` now holds it
    }
    return current;
  }

  bool Format(std::span<const void* const> frames, size_t limit, std::string& out) noexcept
      EXCLUDES(mu_) {
    Request request{.frames = frames, .limit = limit, .out = &out};
    base::MutexLock lock(mu_);
    if (!started_) {
      try {
        StartTask("symbolizer", [this] { Run(); });
        started_ = true;
      } catch (...) {
        return false;  // no thread to spare (or no memory for one); a later fault tries again
      }
    }
    *tail_ = &request;
    tail_ = &request.next;
    changed_.SignalAll();
    while (!request.done) changed_.Wait(mu_);
    return request.named;
  }

 private:
  struct Request {
    std::span<const void* const> frames;
    size_t limit = 0;
    std::string* out = nullptr;
    Request* next = nullptr;
    bool done = false;
    bool named = false;
  };

  explicit Symbolizer(pid_t pid) noexcept : pid_(pid) {}

  [[noreturn]] void Run() {
    on_symbolizer_thread = true;
    for (;;) {
      Request* request = Next();
      RunHook();
      bool named = false;
      try {
        NameFrames(request->frames, request->limit, *request->out);
        named = true;
      } catch (...) {
        // Out of memory, most likely: the caller falls back to addresses.
      }
      Finish(request, named);
    }
  }

  Request* Next() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    while (head_ == nullptr) changed_.Wait(mu_);
    Request* request = head_;
    head_ = request->next;
    if (head_ == nullptr) tail_ = &head_;
    return request;
  }

  void Finish(Request* request, bool named) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    request->named = named;
    request->done = true;
    changed_.SignalAll();
  }

  const pid_t pid_;
  base::Mutex mu_;
  base::CondVar changed_;
  Request* head_ GUARDED_BY(mu_) = nullptr;
  Request** tail_ GUARDED_BY(mu_) = &head_;
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace

bool SymbolizeFrames(std::span<const void* const> frames, size_t limit, std::string& out) noexcept {
  if (on_symbolizer_thread) return false;  // it would wait for itself
  Symbolizer* symbolizer = Symbolizer::Instance();
  return symbolizer != nullptr && symbolizer->Format(frames, limit, out);
}

std::string_view AddressTrace(std::span<const void* const> frames, size_t limit,
                              std::span<char> buffer) noexcept {
  limit = std::min(limit, buffer.size());
  size_t size = 0;
  for (size_t i = 0; i < frames.size() && size < limit; ++i) {
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%2zu# %p\n", i, frames[i]);
    if (n <= 0) break;
    const size_t take = std::min({static_cast<size_t>(n), sizeof line - 1, limit - size});
    std::copy(line, line + take, buffer.data() + size);
    size += take;
  }
  return {buffer.data(), size};
}

void SetSymbolizerHookForTesting(std::function<void()> new_hook) {
  base::MutexLock lock(hook_mu);
  hook = std::move(new_hook);
}

}  // namespace platform::fault::internal
