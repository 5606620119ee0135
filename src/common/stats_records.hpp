#pragma once
// What the relays measure about their connections. The statistics tables hold
// these under the relay keys; the site and station records embed them. Each
// record is its table of members (json_record.hpp), in written order.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_record.hpp"
#include "common/utc_time.hpp"

namespace vantorelle {

// Bytes and datagrams counted since the current connection began.
#define VANTORELLE_RELAY_TRAFFIC_MEMBERS(X)  \
  X(bytes_total, std::uint64_t, Required, 0) \
  X(packets_total, std::uint64_t, Required, 0) \
  X(connected_since, std::optional<UtcTime>, Optional)

struct RelayTraffic {
  VANTORELLE_RELAY_TRAFFIC_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const RelayTraffic&) const = default;
};
VANTORELLE_DESCRIBE(RelayTraffic, VANTORELLE_RELAY_TRAFFIC_MEMBERS)

// The condition of one SRT socket.
#define VANTORELLE_SRT_SOCKET_STATS_ENTRY_MEMBERS(X) \
  X(rtt_ms, std::uint64_t, Required, 0)              \
  X(loss_packets, std::uint64_t, Required, 0)        \
  X(retransmit_packets, std::uint64_t, Required, 0)

struct SrtSocketStatsEntry {
  VANTORELLE_SRT_SOCKET_STATS_ENTRY_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const SrtSocketStatsEntry&) const = default;
};
VANTORELLE_DESCRIBE(SrtSocketStatsEntry, VANTORELLE_SRT_SOCKET_STATS_ENTRY_MEMBERS)

// Connects, disconnects and the last failure of one endpoint.
#define VANTORELLE_ENDPOINT_DIAGNOSTICS_ENTRY_MEMBERS(X) \
  X(reconnect_count, std::uint32_t, Required, 0)         \
  X(last_connected, std::optional<UtcTime>, Optional)    \
  X(last_disconnected, std::optional<UtcTime>, Optional) \
  X(last_error, std::optional<std::string>, Optional)    \
  X(last_error_at, std::optional<UtcTime>, Optional)

struct EndpointDiagnosticsEntry {
  VANTORELLE_ENDPOINT_DIAGNOSTICS_ENTRY_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const EndpointDiagnosticsEntry&) const = default;
};
VANTORELLE_DESCRIBE(EndpointDiagnosticsEntry, VANTORELLE_ENDPOINT_DIAGNOSTICS_ENTRY_MEMBERS)

}  // namespace vantorelle
