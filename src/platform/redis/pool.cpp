/*
 * Limits connections by counting slots, not by storing them. Get reserves a slot under the lock
 * and dials outside it; a failed dial or the handle's destructor returns the slot through Release.
 */
#include "platform/redis/pool.hpp"

#include <utility>

namespace platform::redis {

// Nulling the source's pool_ makes sure the slot is freed once.
PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}

PooledConnection::~PooledConnection() {
  if (pool_ == nullptr) return;
  // Closed before the slot is freed, so a waiter never dials while this socket still counts.
  connection_.Close();
  pool_->Release();
}

Pool::Pool(Dialer dial, size_t max_active) : dial_(std::move(dial)), max_active_(max_active) {}

PooledConnection Pool::Get() {
  {
    base::MutexLock lock(mu_);
    ++waiting_;
    while (active_ >= max_active_) slot_freed_.Wait(mu_);
    --waiting_;
    ++active_;
  }
  base::Result<Connection> dialled = [this]() -> base::Result<Connection> {
    try {
      return dial_();
    } catch (...) {
      Release();
      throw;
    }
  }();
  if (!dialled) {
    Release();
    // The null pool keeps the handle from releasing the slot again.
    return PooledConnection(nullptr, Connection::Failed(dialled.error()));
  }
  return PooledConnection(this, std::move(*dialled));
}

size_t Pool::active() const {
  base::MutexLock lock(mu_);
  return active_;
}

size_t Pool::waiting() const {
  base::MutexLock lock(mu_);
  return waiting_;
}

void Pool::Release() {
  {
    base::MutexLock lock(mu_);
    --active_;
  }
  slot_freed_.Signal();
}

}  // namespace platform::redis
