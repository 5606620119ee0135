#pragma once
// Bytes and datagrams forwarded under each relay key, and since when the key
// is connected. A shared handle: every copy refers to the same table.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/stats_records.hpp"

namespace vantorelle {

// The counters of one key, for the relay that forwards under it: counting is
// two relaxed atomic additions, from any thread, with no lock and no lookup.
class TrafficCounter {
 public:
  TrafficCounter() = default;

  // Counts `bytes` bytes in `packets` datagrams (one unless told). Does
  // nothing on a default-made counter.
  void add(std::uint64_t bytes, std::uint64_t packets = 1) const noexcept {
    if (!counts_) return;
    counts_->bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (packets != 0) counts_->packets.fetch_add(packets, std::memory_order_relaxed);
  }

  struct Counts {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> packets{0};
  };

 private:
  friend class TrafficStats;
  explicit TrafficCounter(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  std::shared_ptr<Counts> counts_;
};

class TrafficStats {
 public:
  // A new, empty table.
  TrafficStats();

  // The key's counters, creating the key's empty record when it has none;
  // `connected_since` is left as it is. A relay takes its counter once and
  // counts through it.
  TrafficCounter counter(std::string_view key) const;

  // Starts a new connection: both counters 0, `connected_since` now.
  void mark_connected(std::string_view key) const;

  // Ends the current connection: clears `connected_since` and keeps the
  // counters. A key without a record stays without one.
  void mark_disconnected(std::string_view key) const;

  // The key's record, or the empty record.
  RelayTraffic get(std::string_view key) const;

  // Drops the key's record. A counter taken before counts on, unseen.
  void remove(std::string_view key) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace vantorelle
