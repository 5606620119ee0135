#include "srt_relay/telemetry/srt_socket_stats.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/string_key.hpp"

namespace vantorelle {

struct SrtSocketStats::Table {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, SrtSocketStatsEntry, StringKeyHash, StringKeyEqual> entries;
};

SrtSocketStats::SrtSocketStats() : table_(std::make_shared<Table>()) {}

void SrtSocketStats::update(std::string_view key, const SrtSocketStatsEntry& entry) const {
  std::unique_lock lock(table_->mutex);
  auto it = table_->entries.find(key);
  if (it == table_->entries.end()) {
    table_->entries.emplace(std::string(key), entry);
  } else {
    it->second = entry;
  }
}

std::optional<SrtSocketStatsEntry> SrtSocketStats::get(std::string_view key) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->entries.find(key);
  if (it == table_->entries.end()) return std::nullopt;
  return it->second;
}

void SrtSocketStats::remove(std::string_view key) const {
  std::unique_lock lock(table_->mutex);
  if (auto it = table_->entries.find(key); it != table_->entries.end()) table_->entries.erase(it);
}

}  // namespace vantorelle
