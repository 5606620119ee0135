#pragma once
// The one configuration held in memory for the whole run, behind its
// reader-writer lock. The lock is the outermost of the system: code that
// holds it may take a table's own lock, never the other way round, and
// nobody holds it across a wait.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/model.hpp"

namespace vantorelle {

class SharedConfig {
 public:
  explicit SharedConfig(MatrixState state = {}) : state_(std::move(state)) {}

  // Runs f(const MatrixState&) under the read lock and returns its result.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(state_));
  }

  // Runs f(MatrixState&) under the write lock and returns its result.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    // Counted before the change is made, so that a reader that sees the old
    // count has read the old state or will look again.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return std::forward<F>(f)(state_);
  }

  // Goes up at every write: a reader that keeps something it derived from the
  // state reads the state again only when this has changed (one atomic load
  // instead of the lock). Compare it before reading.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  MatrixState copy() const {
    return read([](const MatrixState& s) { return s; });
  }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<std::uint64_t> generation_{0};
  MatrixState state_;
};

using ConfigHandle = std::shared_ptr<SharedConfig>;

}  // namespace vantorelle
