/*
 * Station operations on the configuration model: picking a free index, adding a station, removing
 * one with its dependent routes and presets, and changing ports, input and SRT settings. Each one
 * finds the station and runs the relevant check before changing anything, so a failure returns
 * with the state untouched.
 */
#include "config/destinations.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "config/operations.hpp"

namespace vantorelle {

namespace {

// Returns the first station with the id, as a pointer into state.stations that a push_back or
// erase invalidates.
Destination* find_station(MatrixState& state, const std::string& station_id) {
  auto it = std::find_if(state.stations.begin(), state.stations.end(),
                         [&](const Destination& d) { return d.id == station_id; });
  return it == state.stations.end() ? nullptr : &*it;
}

}  // namespace

// For indices {1, 2, 4} the result is 3; with no stations it is 1.
std::uint32_t next_free_station_index(const MatrixState& state) {
  std::set<std::uint32_t> used;
  for (const auto& station : state.stations) used.insert(station.index);
  // 64 bits so the step past the largest 32-bit index cannot wrap to 0; the
  // set can never hold every 32-bit value, so the result always fits.
  std::uint64_t n = 1;
  while (used.count(static_cast<std::uint32_t>(n)) != 0) ++n;
  return static_cast<std::uint32_t>(n);
}

Expected<Destination, ConfigError> add_station(MatrixState& state, std::string name, Ipv4 host, Protocol protocol,
                                               std::optional<std::uint16_t> dest_port,
                                               std::optional<std::string> dest_path,
                                               std::optional<std::string> ndi_output_name,
                                               std::optional<std::uint32_t> ndi_output_width,
                                               std::optional<std::uint32_t> ndi_output_height) {
  const std::uint32_t n = next_free_station_index(state);
  Destination station;
  // Indices freed by remove_station are reused, so a new station can receive a removed station's
  // id.
  station.id = "vmix-" + std::to_string(n);
  station.name = std::move(name);
  station.index = n;
  station.host = host;
  station.protocol = protocol;
  station.dest_port = dest_port;
  station.dest_path = std::move(dest_path);
  station.ndi_output_name = std::move(ndi_output_name);
  station.ndi_output_width = ndi_output_width;
  station.ndi_output_height = ndi_output_height;

  const bool srt = protocol == Protocol::Srt;
  if (srt) {
    // The conflict check runs before push_back, so on PortConflict nothing is added.
    if (auto ok = check_port_conflicts(state, station); !ok) return unexpected(std::move(ok).error());
  }
  state.stations.push_back(station);
  if (srt) {
    // operator[] sets slots 1 to 3 to unrouted, overwriting any key already present for this id.
    for (std::uint32_t slot = 1; slot <= 3; ++slot) state.routes[DestinationId{station.id, slot}] = FeedSource::none();
  }
  return station;
}

Expected<void, ConfigError> remove_station(MatrixState& state, const std::string& station_id) {
  // erase_if returns the number of stations removed; zero means the id was unknown, and all
  // matches are erased.
  if (std::erase_if(state.stations, [&](const Destination& d) { return d.id == station_id; }) == 0) {
    return unexpected(ConfigError::station_not_found(station_id));
  }
  // These steps remove the station's slot keys, anything fed by its program output, and every
  // preset whose slot actions name it.
  std::erase_if(state.routes, [&](const auto& entry) { return entry.first.station_id == station_id; });
  unroute_feed(state, FeedSource::program_out(station_id));
  std::erase_if(state.presets, [&](const auto& entry) {
    const auto& actions = entry.second.actions;
    return std::any_of(actions.begin(), actions.end(),
                       [&](const auto& a) { return a.second.station_id == station_id; });
  });
  return {};
}

Expected<void, ConfigError> set_station_ports(MatrixState& state, const std::string& station_id,
                                              std::optional<std::uint16_t> slot_base_port,
                                              std::optional<std::uint16_t> program_out_port) {
  Destination* station = find_station(state, station_id);
  if (station == nullptr) return unexpected(ConfigError::station_not_found(station_id));
  // The candidate carries only the id, index, host and the new ports, so the conflict check judges
  // the new values without touching the stored station, which changes only after the check passes.
  Destination candidate;
  candidate.id = station->id;
  candidate.index = station->index;
  candidate.host = station->host;
  candidate.slot_base_port = slot_base_port;
  candidate.program_out_port_override = program_out_port;
  if (auto ok = check_port_conflicts(state, candidate); !ok) return unexpected(std::move(ok).error());
  station->slot_base_port = slot_base_port;
  station->program_out_port_override = program_out_port;
  return {};
}

Expected<void, ConfigError> set_station_source(MatrixState& state, const std::string& station_id,
                                               const FeedSource& feed) {
  Destination* station = find_station(state, station_id);
  if (station == nullptr) return unexpected(ConfigError::station_not_found(station_id));
  // The feed is checked before it is assigned, so an unknown feed leaves the old source in place.
  if (auto ok = check_feed_exists(state, feed); !ok) return unexpected(std::move(ok).error());
  station->source = feed;
  return {};
}

Expected<void, ConfigError> set_station_srt_config(MatrixState& state, const std::string& station_id,
                                                   std::optional<std::uint32_t> latency_ms,
                                                   std::optional<std::string> passphrase) {
  Destination* station = find_station(state, station_id);
  if (station == nullptr) return unexpected(ConfigError::station_not_found(station_id));
  // Latency and passphrase are stored as given, without any check of their values.
  station->srt_latency_ms = latency_ms;
  station->srt_passphrase = std::move(passphrase);
  return {};
}

}  // namespace vantorelle
