#include "srt_relay/telemetry/connection_tracker.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "common/string_key.hpp"

namespace vantorelle {

struct ConnectionTracker::Set {
  mutable std::shared_mutex mutex;
  std::unordered_set<std::string, StringKeyHash, StringKeyEqual> keys;
};

ConnectionTracker::ConnectionTracker() : set_(std::make_shared<Set>()) {}

void ConnectionTracker::set_connected(std::string_view key, bool connected) const {
  std::unique_lock lock(set_->mutex);
  auto it = set_->keys.find(key);
  if (connected) {
    if (it == set_->keys.end()) set_->keys.emplace(key);
  } else if (it != set_->keys.end()) {
    set_->keys.erase(it);
  }
}

bool ConnectionTracker::is_connected(std::string_view key) const {
  std::shared_lock lock(set_->mutex);
  return set_->keys.find(key) != set_->keys.end();
}

}  // namespace vantorelle
