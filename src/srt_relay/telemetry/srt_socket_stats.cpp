/*
 * Holds the latest SRT socket sample for each key in one map under a reader/writer mutex that
 * every copy shares through a shared pointer. update replaces an entry under the exclusive lock,
 * get copies one out under the shared lock, and remove erases it.
 */
#include "srt_relay/telemetry/srt_socket_stats.hpp"

#include <string>
#include <unordered_map>

#include "common/string_key.hpp"
#include "common/thread_annotations.hpp"

namespace vantorelle {

struct SrtSocketStats::Table {
  mutable SharedMutex mutex;
  std::unordered_map<std::string, SrtSocketStatsEntry, StringKeyHash, StringKeyEqual> entries
      VANTORELLE_GUARDED_BY(mutex);
};

SrtSocketStats::SrtSocketStats() : table_(std::make_shared<Table>()) {}

void SrtSocketStats::update(std::string_view key, const SrtSocketStatsEntry& entry) const {
  LockGuard lock(table_->mutex);
  auto it = table_->entries.find(key);
  // Finding first avoids building a std::string key when the entry already exists; only a new
  // entry needs one.
  if (it == table_->entries.end()) {
    table_->entries.emplace(std::string(key), entry);
  } else {
    it->second = entry;
  }
}

std::optional<SrtSocketStatsEntry> SrtSocketStats::get(std::string_view key) const {
  SharedLockGuard lock(table_->mutex);
  auto it = table_->entries.find(key);
  if (it == table_->entries.end()) return std::nullopt;
  return it->second;
}

void SrtSocketStats::remove(std::string_view key) const {
  LockGuard lock(table_->mutex);
  if (auto it = table_->entries.find(key); it != table_->entries.end()) table_->entries.erase(it);
}

}  // namespace vantorelle
