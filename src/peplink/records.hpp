#pragma once
// The in-memory records of the account's Peplink routers, as one poll pass
// builds them from the InControl2 replies: each device with its WAN
// interfaces (and their cellular readings), its LAN clients and its PepVPN
// tunnels.
//
// The records the status reply serves are their tables of members
// (common/json_record.hpp); sinr and rsrq are written in their shortest
// round-trip form (12 as 12.0), and as null when not finite. The device
// itself is served in the status reply's form (server/peplink.hpp), which
// shares its rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.hpp"

namespace vantorelle {

// A cellular link's readings, passed on exactly as the service reported
// them. Read from the device list, where every member may be left out.
#define VANTORELLE_RAW_CELLULAR_SIGNALS_MEMBERS(X) \
  X(rssi, std::optional<std::int32_t>, Optional)   \
  X(sinr, std::optional<double>, Optional)         \
  X(rsrp, std::optional<std::int32_t>, Optional)   \
  X(rsrq, std::optional<double>, Optional)

struct RawCellularSignals {
  VANTORELLE_RAW_CELLULAR_SIGNALS_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const RawCellularSignals&) const = default;
};
VANTORELLE_DESCRIBE(RawCellularSignals, VANTORELLE_RAW_CELLULAR_SIGNALS_MEMBERS, .array_min = 0)

#define VANTORELLE_PEPLINK_WAN_INTERFACE_MEMBERS(X) \
  X(name, std::string, Required)                    \
  X(conn_type, std::string, Required)               \
  X(status, std::string, Required)                  \
  X(signal, std::optional<RawCellularSignals>, Optional)

struct PeplinkWanInterface {
  VANTORELLE_PEPLINK_WAN_INTERFACE_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const PeplinkWanInterface&) const = default;
};
VANTORELLE_DESCRIBE(PeplinkWanInterface, VANTORELLE_PEPLINK_WAN_INTERFACE_MEMBERS)

#define VANTORELLE_CONNECTED_CLIENT_MEMBERS(X)                                      \
  X(mac, std::string, Required)                                                     \
  X(ip, std::string, Required)                                                      \
  /* Absent when the service reports an empty name; a name of blanks stays. */      \
  X(name, std::optional<std::string>, Optional)                                     \
  X(manufacturer, std::optional<std::string>, Optional)                             \
  X(connection_type, std::string, Required)                                         \
  X(client_type_desc, std::string, Required)                                        \
  X(active, bool, Required, false)                                                  \
  /* The service's own text, not parsed as a time. */                               \
  X(last_seen, std::string, Required)

struct ConnectedClient {
  VANTORELLE_CONNECTED_CLIENT_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const ConnectedClient&) const = default;
};
VANTORELLE_DESCRIBE(ConnectedClient, VANTORELLE_CONNECTED_CLIENT_MEMBERS)

#define VANTORELLE_PEPLINK_TUNNEL_MEMBERS(X)                \
  X(wan_name, std::string, Required)                        \
  X(state, std::string, Required)                           \
  X(rtt_ms, std::optional<std::uint32_t>, Optional)         \
  X(rx_bytes, std::optional<std::uint64_t>, Optional)       \
  X(tx_bytes, std::optional<std::uint64_t>, Optional)       \
  X(loss_packets, std::optional<std::uint64_t>, Optional)

struct PeplinkTunnel {
  VANTORELLE_PEPLINK_TUNNEL_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const PeplinkTunnel&) const = default;
};
VANTORELLE_DESCRIBE(PeplinkTunnel, VANTORELLE_PEPLINK_TUNNEL_MEMBERS)

// A device's own members, the ones the status reply serves as they are:
// what it is and how it is doing, then what hangs off it. The served form
// (server/peplink.hpp) is made of the same rows, with the device's subnets
// between them and without the service's ids.
#define VANTORELLE_PEPLINK_DEVICE_HEAD_MEMBERS(X)                 \
  X(sn, std::string, Required)                                    \
  X(name, std::string, Required)                                  \
  /* The service reported exactly "ONLINE". */                    \
  X(online, bool, Required, false)                                \
  X(uptime_secs, std::uint64_t, Required, 0)                      \
  /* The first LAN entry's address text, unparsed. */             \
  X(lan_ip, std::optional<std::string>, Optional)

#define VANTORELLE_PEPLINK_DEVICE_LINK_MEMBERS(X)                 \
  X(wan_interfaces, std::vector<PeplinkWanInterface>, Required)   \
  X(clients, std::vector<ConnectedClient>, Required)              \
  X(tunnels, std::vector<PeplinkTunnel>, Required)

struct PeplinkDevice {
  VANTORELLE_PEPLINK_DEVICE_HEAD_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  // 0 means the service gave none; no per-device request names such a device.
  std::uint64_t id = 0;
  std::uint64_t group_id = 0;
  VANTORELLE_PEPLINK_DEVICE_LINK_MEMBERS(VANTORELLE_DECLARE_MEMBER)

  bool operator==(const PeplinkDevice&) const = default;
};

}  // namespace vantorelle
