/*
 * Keeps, for each key, a shared block of atomic byte and packet counts plus the time the key
 * connected, in a map under a reader/writer mutex shared by all copies. Relays hold a
 * TrafficCounter pointing at the block and add to it without a lock. mark_connected zeroes the
 * block in place, so counters already handed out keep counting into it. remove drops only the
 * map's reference.
 */
#include "srt_relay/telemetry/traffic_stats.hpp"

#include <optional>
#include <string>
#include <unordered_map>

#include "common/string_key.hpp"
#include "common/thread_annotations.hpp"

namespace vantorelle {

namespace {

struct Record {
  // Each record gets its own block when it is made, so a counter taken from the table never points
  // at nothing.
  std::shared_ptr<TrafficCounter::Counts> counts = std::make_shared<TrafficCounter::Counts>();
  std::optional<UtcTime> connected_since;
};

}  // namespace

struct TrafficStats::Table {
  mutable SharedMutex mutex;
  std::unordered_map<std::string, Record, StringKeyHash, StringKeyEqual> records VANTORELLE_GUARDED_BY(mutex);

  Record& record_locked(std::string_view key) VANTORELLE_REQUIRES(mutex) {
    auto it = records.find(key);
    if (it == records.end()) it = records.emplace(std::string(key), Record{}).first;
    return it->second;
  }
};

TrafficStats::TrafficStats() : table_(std::make_shared<Table>()) {}

TrafficCounter TrafficStats::counter(std::string_view key) const {
  {
    SharedLockGuard lock(table_->mutex);
    if (auto it = table_->records.find(key); it != table_->records.end()) return TrafficCounter(it->second.counts);
  }
  LockGuard lock(table_->mutex);
  return TrafficCounter(table_->record_locked(key).counts);
}

void TrafficStats::mark_connected(std::string_view key) const {
  const auto now = utc_now();
  LockGuard lock(table_->mutex);
  Record& record = table_->record_locked(key);
  record.counts->bytes.store(0, std::memory_order_relaxed);
  record.counts->packets.store(0, std::memory_order_relaxed);
  record.connected_since = now;
}

void TrafficStats::mark_disconnected(std::string_view key) const {
  LockGuard lock(table_->mutex);
  if (auto it = table_->records.find(key); it != table_->records.end()) it->second.connected_since.reset();
}

RelayTraffic TrafficStats::get(std::string_view key) const {
  SharedLockGuard lock(table_->mutex);
  auto it = table_->records.find(key);
  if (it == table_->records.end()) return RelayTraffic{};
  return RelayTraffic{it->second.counts->bytes.load(std::memory_order_relaxed),
                      it->second.counts->packets.load(std::memory_order_relaxed), it->second.connected_since};
}

void TrafficStats::remove(std::string_view key) const {
  LockGuard lock(table_->mutex);
  if (auto it = table_->records.find(key); it != table_->records.end()) table_->records.erase(it);
}

}  // namespace vantorelle
