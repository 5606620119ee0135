#pragma once
// Connects, disconnects and the last failure of each relay endpoint. A shared
// handle: every copy refers to the same table.

#include <memory>
#include <string>
#include <string_view>

#include "common/stats_records.hpp"

namespace vantorelle {

class EndpointDiagnostics {
 public:
  // A new, empty table.
  EndpointDiagnostics();

  // Counts a connection (the first one gives 1) and sets `last_connected` to
  // now; the last error stays.
  void record_connected(std::string_view key) const;

  // Sets `last_disconnected` to now.
  void record_disconnected(std::string_view key) const;

  // Replaces the last error with `message` and sets `last_error_at` to now.
  void record_error(std::string_view key, std::string message) const;

  // Each record_* creates the key's empty entry first when it has none.

  // The key's entry, or the empty entry.
  EndpointDiagnosticsEntry get(std::string_view key) const;

  // Removes the key's entry if there is one.
  void remove(std::string_view key) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace vantorelle
