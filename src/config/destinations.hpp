#pragma once
// The station operations of the configuration model. Like the site and route
// operations of config/operations.hpp they are all-or-nothing: a failed call
// leaves the state as it was. They do no I/O and take no lock.

#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "config/model.hpp"

namespace vantorelle {

// The lowest positive index that no station uses. Never fails.
std::uint32_t next_free_station_index(const MatrixState& state);

// Adds station "vmix-{n}" with the lowest free index n at the end of the list
// and returns a copy of it. An SRT station gets the default slot and
// program-out ports, which must not clash with another station on its host
// (PortConflict, nothing added), and its three slot keys, all unrouted.
// Stations of other protocols get no slot keys: their input is `source`.
Expected<Destination, ConfigError> add_station(MatrixState& state, std::string name, Ipv4 host, Protocol protocol,
                                               std::optional<std::uint16_t> dest_port,
                                               std::optional<std::string> dest_path,
                                               std::optional<std::string> ndi_output_name,
                                               std::optional<std::uint32_t> ndi_output_width,
                                               std::optional<std::uint32_t> ndi_output_height);

// Removes every station with that id and everything that pointed at it: its
// slot keys, every slot, return path and station input fed by its program
// output, and every preset with an action on one of its slots (presets that
// name it only in return actions stay). StationNotFound when unknown.
Expected<void, ConfigError> remove_station(MatrixState& state, const std::string& station_id);

// Replaces the station's slot base port and program-out port override; an
// absent value returns to the default. StationNotFound, then PortConflict
// (see check_port_conflicts). A base near 65535 is accepted: its slot ports
// wrap around to 0.
Expected<void, ConfigError> set_station_ports(MatrixState& state, const std::string& station_id,
                                              std::optional<std::uint16_t> slot_base_port,
                                              std::optional<std::uint16_t> program_out_port);

// Replaces the single input of the station. StationNotFound for the station,
// then the feed must exist (StationNotFound or SiteNotFound with the feed's
// id). The protocol is not looked at, and a station may take its own output.
Expected<void, ConfigError> set_station_source(MatrixState& state, const std::string& station_id,
                                               const FeedSource& feed);

// Replaces the station's SRT latency and passphrase; an absent value clears
// the stored one. StationNotFound when unknown.
Expected<void, ConfigError> set_station_srt_config(MatrixState& state, const std::string& station_id,
                                                   std::optional<std::uint32_t> latency_ms,
                                                   std::optional<std::string> passphrase);

}  // namespace vantorelle
