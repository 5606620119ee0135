#pragma once
// The one configuration held in memory for the whole run, behind its
// reader-writer lock. The lock is the outermost of the system: code that
// holds it may take a table's own lock, never the other way round, and
// nobody holds it across a wait.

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
    return std::forward<F>(f)(state_);
  }

  MatrixState copy() const {
    return read([](const MatrixState& s) { return s; });
  }

 private:
  mutable std::shared_mutex mutex_;
  MatrixState state_;
};

using ConfigHandle = std::shared_ptr<SharedConfig>;

}  // namespace vantorelle
