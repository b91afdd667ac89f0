#pragma once
// A bounded pool of Redis connections with no idle connections: every Get dials a new
// connection through the caller's dial procedure, and every hand-back closes it.
//
// At most `max_active` connections are out or being dialled at one time; a Get beyond that waits,
// with no time-out, until one is handed back. Get never fails in itself: when the dial fails,
// the caller receives a failed connection carrying the dial error (every command on it returns
// that error at once), and the slot is given back at once.
//
// Thread safety: Get may be called from any number of threads; the dial procedure runs without
// the pool's lock held and may run in several threads at once. A PooledConnection belongs to its
// borrower. REQUIRES: the pool outlives every PooledConnection it hands out.

#include <cstddef>
#include <functional>

#include "platform/base/mutex.hpp"
#include "platform/base/result.hpp"
#include "platform/redis/connection.hpp"

namespace platform::redis {

class Pool;

// A borrowed connection, handed back (closed, slot freed) when the handle is destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return connection_; }
  Connection* operator->() { return &connection_; }

 private:
  friend class Pool;
  PooledConnection(Pool* pool, Connection connection)
      : pool_(pool), connection_(std::move(connection)) {}

  Pool* pool_;  // null: holds no slot (a failed dial, or moved from)
  Connection connection_;
};

class Pool {
 public:
  using Dialer = std::function<base::Result<Connection>()>;
  static constexpr size_t kDefaultMaxActive = 5000;

  explicit Pool(Dialer dial, size_t max_active = kDefaultMaxActive);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes a slot (waiting while none is free) and dials.
  PooledConnection Get() EXCLUDES(mu_);

  // Slots taken now (borrowed or being dialled), and borrowers waiting for one.
  size_t active() const EXCLUDES(mu_);
  size_t waiting() const EXCLUDES(mu_);

 private:
  friend class PooledConnection;
  void Release() EXCLUDES(mu_);

  Dialer dial_;
  const size_t max_active_;
  mutable base::Mutex mu_;
  base::CondVar slot_freed_;
  size_t active_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace platform::redis
