/*
 * Keeps the tracker's set of connected keys behind a reader/writer mutex reached through a shared
 * pointer, so every copy sees one set; set_connected writes under the exclusive lock and
 * is_connected reads under the shared one.
 */
#include "srt_relay/telemetry/connection_tracker.hpp"

#include <string>
#include <unordered_set>

#include "common/string_key.hpp"
#include "common/thread_annotations.hpp"

namespace vantorelle {

struct ConnectionTracker::Set {
  mutable SharedMutex mutex;
  std::unordered_set<std::string, StringKeyHash, StringKeyEqual> keys VANTORELLE_GUARDED_BY(mutex);
};

ConnectionTracker::ConnectionTracker() : set_(std::make_shared<Set>()) {}

void ConnectionTracker::set_connected(std::string_view key, bool connected) const {
  LockGuard lock(set_->mutex);
  auto it = set_->keys.find(key);
  if (connected) {
    // Checking with find first makes a repeated true a no-op without building a new string.
    if (it == set_->keys.end()) set_->keys.emplace(key);
  } else if (it != set_->keys.end()) {
    set_->keys.erase(it);
  }
}

bool ConnectionTracker::is_connected(std::string_view key) const {
  SharedLockGuard lock(set_->mutex);
  return set_->keys.find(key) != set_->keys.end();
}

}  // namespace vantorelle
