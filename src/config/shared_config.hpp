#pragma once
// The one configuration held in memory for the whole run, behind its
// reader-writer lock. The lock is the outermost of the system: code that
// holds it may take a table's own lock, never the other way round, and
// nobody holds it across a wait. It is never taken on the datagram path
// (common/lock_order.hpp): a relay there compares generation() instead.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "common/lock_order.hpp"
#include "common/thread_annotations.hpp"
#include "config/model.hpp"

namespace vantorelle {

class SharedConfig {
 public:
  explicit SharedConfig(MatrixState state = {}) : state_(std::move(state)) {}

  // Runs f(const MatrixState&) under the read lock and returns its result.
  template <class F>
  decltype(auto) read(F&& f) const VANTORELLE_EXCLUDES(mutex_) VANTORELLE_EXCLUDES_DATAGRAM_PATH {
    SharedLockGuard lock(mutex_);
    return std::forward<F>(f)(std::as_const(state_));
  }

  // Runs f(MatrixState&) under the write lock and returns its result.
  template <class F>
  decltype(auto) write(F&& f) VANTORELLE_EXCLUDES(mutex_) VANTORELLE_EXCLUDES_DATAGRAM_PATH {
    LockGuard lock(mutex_);
    // Counted before the change is made, so that a reader that sees the old
    // count has read the old state or will look again.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return std::forward<F>(f)(state_);
  }

  // Goes up at every write: a reader that keeps something it derived from the
  // state reads the state again only when this has changed (one atomic load
  // instead of the lock). Compare it before reading.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  MatrixState copy() const VANTORELLE_EXCLUDES(mutex_) VANTORELLE_EXCLUDES_DATAGRAM_PATH {
    return read([](const MatrixState& s) { return s; });
  }

 private:
  mutable SharedMutex mutex_;
  std::atomic<std::uint64_t> generation_{0};
  MatrixState state_ VANTORELLE_GUARDED_BY(mutex_);
};

using ConfigHandle = std::shared_ptr<SharedConfig>;

}  // namespace vantorelle
