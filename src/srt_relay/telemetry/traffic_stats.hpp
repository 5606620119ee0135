#pragma once
// Bytes and datagrams forwarded under each relay key, and since when the key
// is connected. A shared handle: every copy refers to the same table.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/stats_records.hpp"

namespace vantorelle {

class TrafficStats {
 public:
  // A new, empty table.
  TrafficStats();

  // Counts one datagram of `bytes` bytes, creating the key's empty record when
  // it has none; `connected_since` is left as it is. Runs once per forwarded
  // datagram: a key seen before costs one hash lookup under the write lock and
  // allocates nothing.
  void add(std::string_view key, std::uint64_t bytes) const;

  // Starts a new connection: both counters 0, `connected_since` now.
  void mark_connected(std::string_view key) const;

  // Ends the current connection: clears `connected_since` and keeps the
  // counters. A key without a record stays without one.
  void mark_disconnected(std::string_view key) const;

  // The key's record, or the empty record.
  RelayTraffic get(std::string_view key) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace vantorelle
