/*
 * Records each key's connection history in one map behind a reader/writer mutex that all copies
 * share through a shared pointer. Each record_* reads the clock before locking, takes the
 * exclusive lock and lets Table::entry create a default entry on first use. get copies an entry
 * out under the shared lock. remove drops the entry, so the next record_* starts a new entry whose
 * count begins again from zero.
 */
#include "srt_relay/telemetry/endpoint_diagnostics.hpp"

#include <unordered_map>
#include <utility>

#include "common/string_key.hpp"
#include "common/thread_annotations.hpp"

namespace vantorelle {

struct EndpointDiagnostics::Table {
  mutable SharedMutex mutex;
  std::unordered_map<std::string, EndpointDiagnosticsEntry, StringKeyHash, StringKeyEqual> entries
      VANTORELLE_GUARDED_BY(mutex);

  // The caller holds the exclusive lock, and the returned reference is used only while it does.
  EndpointDiagnosticsEntry& entry(std::string_view key) VANTORELLE_REQUIRES(mutex) {
    auto it = entries.find(key);
    if (it == entries.end()) it = entries.emplace(std::string(key), EndpointDiagnosticsEntry{}).first;
    return it->second;
  }
};

EndpointDiagnostics::EndpointDiagnostics() : table_(std::make_shared<Table>()) {}

void EndpointDiagnostics::record_connected(std::string_view key) const {
  const auto now = utc_now();
  LockGuard lock(table_->mutex);
  auto& e = table_->entry(key);
  e.reconnect_count += 1;
  e.last_connected = now;
}

void EndpointDiagnostics::record_disconnected(std::string_view key) const {
  const auto now = utc_now();
  LockGuard lock(table_->mutex);
  table_->entry(key).last_disconnected = now;
}

void EndpointDiagnostics::record_error(std::string_view key, std::string message) const {
  const auto now = utc_now();
  LockGuard lock(table_->mutex);
  auto& e = table_->entry(key);
  e.last_error = std::move(message);
  e.last_error_at = now;
}

EndpointDiagnosticsEntry EndpointDiagnostics::get(std::string_view key) const {
  SharedLockGuard lock(table_->mutex);
  auto it = table_->entries.find(key);
  // Returns a copy, so the caller reads it after the lock is released.
  return it == table_->entries.end() ? EndpointDiagnosticsEntry{} : it->second;
}

void EndpointDiagnostics::remove(std::string_view key) const {
  LockGuard lock(table_->mutex);
  if (auto it = table_->entries.find(key); it != table_->entries.end()) table_->entries.erase(it);
}

}  // namespace vantorelle
