#pragma once
// The latest statistics of the SRT socket behind each relay key. A shared
// handle: every copy refers to the same table.

#include <memory>
#include <optional>
#include <string_view>

#include "common/stats_records.hpp"

namespace vantorelle {

class SrtSocketStats {
 public:
  // A new, empty table.
  SrtSocketStats();

  // Puts the entry under the key, replacing any previous one.
  void update(std::string_view key, const SrtSocketStatsEntry& entry) const;

  // The key's entry, or none.
  std::optional<SrtSocketStatsEntry> get(std::string_view key) const;

  // Removes the key's entry if there is one.
  void remove(std::string_view key) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace vantorelle
