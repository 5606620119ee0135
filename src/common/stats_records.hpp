#pragma once
// What the relays measure about their connections. The statistics tables hold
// these under the relay keys; the site and station records embed them.

#include <cstdint>
#include <optional>
#include <string>

#include "common/utc_time.hpp"

namespace vantorelle {

// Bytes and datagrams counted since the current connection began.
struct RelayTraffic {
  std::uint64_t bytes_total = 0;
  std::uint64_t packets_total = 0;
  std::optional<UtcTime> connected_since;

  bool operator==(const RelayTraffic&) const = default;
};

// The condition of one SRT socket.
struct SrtSocketStatsEntry {
  std::uint64_t rtt_ms = 0;
  std::uint64_t loss_packets = 0;
  std::uint64_t retransmit_packets = 0;

  bool operator==(const SrtSocketStatsEntry&) const = default;
};

// Connects, disconnects and the last failure of one endpoint.
struct EndpointDiagnosticsEntry {
  std::uint32_t reconnect_count = 0;
  std::optional<UtcTime> last_connected;
  std::optional<UtcTime> last_disconnected;
  std::optional<std::string> last_error;
  std::optional<UtcTime> last_error_at;

  bool operator==(const EndpointDiagnosticsEntry&) const = default;
};

}  // namespace vantorelle
