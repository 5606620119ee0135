#pragma once
// One poll pass turned into device records, and the credential check that
// runs one pass before credentials are saved.

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "peplink/incontrol_client.hpp"
#include "peplink/records.hpp"
#include "peplink/replies.hpp"

namespace vantorelle {

// One record per device, in list order: sn, name, online (exactly "ONLINE"),
// uptime, the first LAN entry's address, the ids and the WAN interfaces;
// clients and tunnels empty.
std::vector<PeplinkDevice> build_device_records(const std::vector<RawDevice>& devices);

// One WAN interface per reply interface, same order; the cellular readings
// as received.
std::vector<PeplinkWanInterface> convert_interfaces(const std::vector<RawInterface>& interfaces);

// One client per reply client, same order; an empty name becomes none (a
// name of blanks stays).
std::vector<ConnectedClient> collect_client_records(std::vector<RawClient> clients);

// Every tunnel two map levels down in every entry, entries in order; the map
// keys are not kept. Only the first rx, tx and loss values are used.
std::vector<PeplinkTunnel> collect_tunnel_stats(std::vector<RawTunnelStatEntry> entries);

// The credential check: a client of its own for these credentials (exactly
// as received) and base address runs one whole pass; only when it succeeds
// are both credentials written to peplink_config.json, subnets kept. The
// devices it saw are dropped. A failed save is Api with status 0 and the
// I/O error's text. Blocks: run it on the blocking pool.
Expected<void, PeplinkError> verify_and_save_credentials(const std::filesystem::path& config_path,
                                                         const std::string& client_id,
                                                         const std::string& client_secret,
                                                         const std::string& base_url, std::stop_token stop = {},
                                                         InControlClient::Options options = {});

}  // namespace vantorelle
