#include "srt_relay/telemetry/traffic_stats.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/string_key.hpp"

namespace vantorelle {

struct TrafficStats::Table {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, RelayTraffic, StringKeyHash, StringKeyEqual> records;
};

TrafficStats::TrafficStats() : table_(std::make_shared<Table>()) {}

void TrafficStats::add(std::string_view key, std::uint64_t bytes) const {
  std::unique_lock lock(table_->mutex);
  auto it = table_->records.find(key);
  if (it == table_->records.end()) it = table_->records.emplace(std::string(key), RelayTraffic{}).first;
  it->second.bytes_total += bytes;
  it->second.packets_total += 1;
}

void TrafficStats::mark_connected(std::string_view key) const {
  const RelayTraffic fresh{0, 0, utc_now()};
  std::unique_lock lock(table_->mutex);
  auto it = table_->records.find(key);
  if (it == table_->records.end()) {
    table_->records.emplace(std::string(key), fresh);
  } else {
    it->second = fresh;
  }
}

void TrafficStats::mark_disconnected(std::string_view key) const {
  std::unique_lock lock(table_->mutex);
  if (auto it = table_->records.find(key); it != table_->records.end()) it->second.connected_since.reset();
}

RelayTraffic TrafficStats::get(std::string_view key) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->records.find(key);
  return it == table_->records.end() ? RelayTraffic{} : it->second;
}

}  // namespace vantorelle
