#pragma once
// The in-memory records of the account's Peplink routers, as one poll pass
// builds them from the InControl2 replies: each device with its WAN
// interfaces (and their cellular readings), its LAN clients and its PepVPN
// tunnels.
//
// Writing: `nlohmann::ordered_json j = record;` gives an object with every
// member in declared order and an absent value as null, never left out.
// Integers are plain decimal; sinr and rsrq are written in their shortest
// round-trip form (12 as 12.0), and as null when not finite.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorelle {

// A cellular link's readings, passed on exactly as the service reported them.
struct RawCellularSignals {
  std::optional<std::int32_t> rssi;
  std::optional<double> sinr;
  std::optional<std::int32_t> rsrp;
  std::optional<double> rsrq;

  bool operator==(const RawCellularSignals&) const = default;
};

struct PeplinkWanInterface {
  std::string name;
  std::string conn_type;
  std::string status;
  std::optional<RawCellularSignals> signal;

  bool operator==(const PeplinkWanInterface&) const = default;
};

struct ConnectedClient {
  std::string mac;
  std::string ip;
  // Absent when the service reports an empty name; a name of blanks stays.
  std::optional<std::string> name;
  std::optional<std::string> manufacturer;
  std::string connection_type;
  std::string client_type_desc;
  bool active = false;
  // The service's own text, not parsed as a time.
  std::string last_seen;

  bool operator==(const ConnectedClient&) const = default;
};

struct PeplinkTunnel {
  std::string wan_name;
  std::string state;
  std::optional<std::uint32_t> rtt_ms;
  std::optional<std::uint64_t> rx_bytes;
  std::optional<std::uint64_t> tx_bytes;
  std::optional<std::uint64_t> loss_packets;

  bool operator==(const PeplinkTunnel&) const = default;
};

struct PeplinkDevice {
  std::string sn;
  std::string name;
  // The service reported exactly "ONLINE".
  bool online = false;
  std::uint64_t uptime_secs = 0;
  // The first LAN entry's address text, unparsed.
  std::optional<std::string> lan_ip;
  // 0 means the service gave none; no per-device request names such a device.
  std::uint64_t id = 0;
  std::uint64_t group_id = 0;
  std::vector<PeplinkWanInterface> wan_interfaces;
  std::vector<ConnectedClient> clients;
  std::vector<PeplinkTunnel> tunnels;

  bool operator==(const PeplinkDevice&) const = default;
};

void to_json(nlohmann::ordered_json& j, const RawCellularSignals& v);
void to_json(nlohmann::ordered_json& j, const PeplinkWanInterface& v);
void to_json(nlohmann::ordered_json& j, const ConnectedClient& v);
void to_json(nlohmann::ordered_json& j, const PeplinkTunnel& v);
// Every member, id and group_id included. The status reply serves devices
// in a form of its own (without the ids, with the subnets) built from these.
void to_json(nlohmann::ordered_json& j, const PeplinkDevice& v);

}  // namespace vantorelle
