/*
 * Formats and parses the station-and-slot text of a DestinationId, derives a Destination's ports,
 * output path and NDI sender name from its optional overrides, and renders a ConfigError as
 * message text or a debug form.
 */
#include "config/model.hpp"

namespace vantorelle {

std::string destination_id_display(const DestinationId& id) {
  return id.station_id + ":" + std::to_string(id.slot);
}

// Splits at the first colon, so the station part never holds a colon. The slot may have one
// leading '+' and must then be decimal digits up to 4294967295: "cam:+7" gives station "cam" slot
// 7, while "cam:", "cam:-1" and "cam:4294967296" fail. The limit is checked after each digit, so
// the 64-bit value cannot overflow.
Expected<DestinationId, std::string> parse_destination_key(std::string_view key) {
  const auto invalid = [&] { return unexpected("invalid destination id '" + std::string(key) + "'"); };
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view slot = key.substr(colon + 1);
  if (!slot.empty() && slot.front() == '+') slot.remove_prefix(1);
  if (slot.empty()) return invalid();
  std::uint64_t value = 0;
  for (const char c : slot) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return invalid();
  }
  return DestinationId{std::string(key.substr(0, colon)), static_cast<std::uint32_t>(value)};
}

// With a base port set, slot 1 uses the base itself and each later slot the next port up.
// Otherwise the port is 12000 + 10 × index + k: index 2 and slot 3 give 12023.
std::uint16_t Destination::slot_port(std::uint32_t k) const {
  if (slot_base_port) return static_cast<std::uint16_t>(*slot_base_port + k - 1);
  return static_cast<std::uint16_t>(12000u + 10u * index + k);
}

std::uint16_t Destination::program_out_port() const {
  return program_out_port_override.value_or(kDefaultProgramOutPort);
}

// Without an explicit path the output path is "live/" followed by the destination id.
std::string Destination::output_path() const { return dest_path.value_or("live/" + id); }

std::string Destination::ndi_sender_name() const { return ndi_output_name.value_or(id); }

// Each kind renders its own message from id, source_station_id, port or detail; the final return
// is reached only when kind matches no case.
std::string ConfigError::display() const {
  switch (kind) {
    case Kind::NoFreeIndex: return "no free site index available";
    case Kind::NoFreeStationIndex: return "no free station index available";
    case Kind::SiteNotFound: return "site '" + id + "' not found";
    case Kind::DestinationNotFound: return "destination '" + id + "' not found";
    case Kind::StationNotFound: return "station '" + id + "' not found";
    case Kind::DuplicateSourceOnStation:
      return "that source is already routed to another slot on station '" + id + "'";
    case Kind::RoutingCycle:
      return "routing station '" + source_station_id + "''s output into station '" + id +
             "' would create a routing loop";
    case Kind::PortConflict: return "port " + std::to_string(port) + " conflicts with station '" + id + "'";
    case Kind::Io: return "io error: " + detail;
    case Kind::Json: return "json serialization error: " + detail;
  }
  return detail;
}

std::string ConfigError::debug() const {
  switch (kind) {
    case Kind::NoFreeIndex: return "NoFreeIndex";
    case Kind::NoFreeStationIndex: return "NoFreeStationIndex";
    case Kind::SiteNotFound: return "SiteNotFound(\"" + id + "\")";
    case Kind::DestinationNotFound: return "DestinationNotFound(\"" + id + "\")";
    case Kind::StationNotFound: return "StationNotFound(\"" + id + "\")";
    case Kind::DuplicateSourceOnStation: return "DuplicateSourceOnStation { station_id: \"" + id + "\" }";
    case Kind::RoutingCycle:
      return "RoutingCycle { station_id: \"" + id + "\", source_station_id: \"" + source_station_id + "\" }";
    case Kind::PortConflict:
      return "PortConflict { port: " + std::to_string(port) + ", station_id: \"" + id + "\" }";
    case Kind::Io: return "Io(\"" + detail + "\")";
    case Kind::Json: return "Json(\"" + detail + "\")";
  }
  return detail;
}

}  // namespace vantorelle
