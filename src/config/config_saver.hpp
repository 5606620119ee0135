#pragma once
// Saves app_config.json outside the configuration lock, in the order the
// copies were taken: a handler takes a copy of the configuration and a
// sequence number together under the lock, then saves the copy after the
// lock is released. A copy is written only if no later copy has been
// written already, so the file never goes back to an older configuration,
// however the saves of concurrent handlers interleave.
//
// The saver's own lock orders the writes; it is never taken while the
// configuration lock is held, and it takes no other lock.

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "common/expected.hpp"
#include "common/thread_annotations.hpp"
#include "config/model.hpp"

namespace vantorelle {

class ConfigSaver {
 public:
  explicit ConfigSaver(std::filesystem::path path) : path_(std::move(path)) {}

  // The next sequence number. Take it under the configuration lock (read or
  // write) with the copy it belongs to.
  std::uint64_t stamp() noexcept { return issued_.fetch_add(1) + 1; }

  enum class Outcome {
    Written,
    // A later copy had been written already; it holds this copy's changes.
    Superseded,
  };

  // Writes the copy stamped `sequence` atomically (save_config), unless a
  // later copy has been written. On a failed write the file keeps what it
  // held, and another copy may still be written after it.
  Expected<Outcome, ConfigError> save(const MatrixState& copy, std::uint64_t sequence)
      VANTORELLE_EXCLUDES(write_mutex_);

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  const std::filesystem::path path_;
  std::atomic<std::uint64_t> issued_{0};
  Mutex write_mutex_;
  std::uint64_t written_ VANTORELLE_GUARDED_BY(write_mutex_) = 0;
};

}  // namespace vantorelle
