#include "srt_relay/telemetry/endpoint_diagnostics.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/string_key.hpp"

namespace vantorelle {

struct EndpointDiagnostics::Table {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, EndpointDiagnosticsEntry, StringKeyHash, StringKeyEqual> entries;

  // Call with the write lock held.
  EndpointDiagnosticsEntry& entry(std::string_view key) {
    auto it = entries.find(key);
    if (it == entries.end()) it = entries.emplace(std::string(key), EndpointDiagnosticsEntry{}).first;
    return it->second;
  }
};

EndpointDiagnostics::EndpointDiagnostics() : table_(std::make_shared<Table>()) {}

void EndpointDiagnostics::record_connected(std::string_view key) const {
  const auto now = utc_now();
  std::unique_lock lock(table_->mutex);
  auto& e = table_->entry(key);
  e.reconnect_count += 1;
  e.last_connected = now;
}

void EndpointDiagnostics::record_disconnected(std::string_view key) const {
  const auto now = utc_now();
  std::unique_lock lock(table_->mutex);
  table_->entry(key).last_disconnected = now;
}

void EndpointDiagnostics::record_error(std::string_view key, std::string message) const {
  const auto now = utc_now();
  std::unique_lock lock(table_->mutex);
  auto& e = table_->entry(key);
  e.last_error = std::move(message);
  e.last_error_at = now;
}

EndpointDiagnosticsEntry EndpointDiagnostics::get(std::string_view key) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->entries.find(key);
  return it == table_->entries.end() ? EndpointDiagnosticsEntry{} : it->second;
}

void EndpointDiagnostics::remove(std::string_view key) const {
  std::unique_lock lock(table_->mutex);
  if (auto it = table_->entries.find(key); it != table_->entries.end()) table_->entries.erase(it);
}

}  // namespace vantorelle
