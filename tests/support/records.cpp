/*
 * Builds test ids and records from an index: for 3, site_id gives "site-3", station_id gives
 * "vmix-3", and site_record gives a Source with that id, the name "Site 3" and index 3.
 */
#include "support/records.hpp"

#include <utility>

namespace vantorelle::test {

std::string site_id(std::uint32_t index) { return "site-" + std::to_string(index); }

std::string station_id(std::uint32_t index) { return "vmix-" + std::to_string(index); }

Source site_record(std::uint32_t index, std::string name) {
  Source s;
  s.id = site_id(index);
  s.name = name.empty() ? "Site " + std::to_string(index) : std::move(name);
  s.index = index;
  return s;
}

DestinationId slot(const char* station, std::uint32_t k) { return {station, k}; }

}  // namespace vantorelle::test
