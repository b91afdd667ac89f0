#pragma once
// A mutex that clang's thread-safety analysis can check, and the annotations that say what it
// guards. Write `T member_ GUARDED_BY(mu_);` and `void Step() REQUIRES(mu_);` instead of
// comments: a build with -Wthread-safety (the sanitizer builds) then refuses code that touches
// the member without the lock. Under other compilers the annotations expand to nothing.
//
// Mutex wraps std::mutex; MutexLock holds it for a scope; CondVar waits on it. Thread safety:
// that is their job.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MIRABELT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MIRABELT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MIRABELT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MIRABELT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MIRABELT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MIRABELT_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) MIRABELT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MIRABELT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MIRABELT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MIRABELT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS MIRABELT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable for Mutex. Each wait releases `mu` while it sleeps and holds it again
// when it returns; the caller holds it before and after, and loops on its own condition, so the
// analysis sees every read of guarded state under the lock.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Returns false once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool in_time = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return in_time;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace platform::base
