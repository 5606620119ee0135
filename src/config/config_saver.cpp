#include "config/config_saver.hpp"

#include "config/config_file.hpp"

namespace vantorelle {

// Stamps are compared under write_mutex_ against the highest one written.
Expected<ConfigSaver::Outcome, ConfigError> ConfigSaver::save(const MatrixState& copy, std::uint64_t sequence) {
  LockGuard lock(write_mutex_);
  // Holding the lock across the write stops a lower stamp from finishing after a higher one.
  if (sequence <= written_) return Outcome::Superseded;
  auto saved = save_config(copy, path_);
  if (!saved) return unexpected(std::move(saved).error());
  // The stamp only advances after a successful write.
  written_ = sequence;
  return Outcome::Written;
}

}  // namespace vantorelle
