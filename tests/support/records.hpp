#pragma once
// Sites and stations as the configuration holds them, for tests that build
// a configuration by hand: ids from their index (site-N, vmix-N).

#include <cstdint>
#include <string>

#include "config/model.hpp"

namespace vantorelle::test {

std::string site_id(std::uint32_t index);
std::string station_id(std::uint32_t index);
// A site of the given index, named "Site N" unless named otherwise, with
// the record's defaults (SRT, no latency or passphrase of its own).
Source site_record(std::uint32_t index, std::string name = {});
// Slot k of a station.
DestinationId slot(const char* station, std::uint32_t k);

}  // namespace vantorelle::test
