#pragma once
// The InControl2 replies as the client reads them: the token, the
// organisation list, the device list (asked with device status), a device's
// LAN clients and a device's PepVPN tunnel statistics.
//
// Every reply goes through the strict JSON reader, so the same rules hold at
// every level: exact member names, unknown members skipped (still
// well-formed), a member given twice fails, null only for the members marked
// optional below, a member with a default fails when given as null, integers
// without fraction or exponent and within their width, and a record may also
// be given as an array of its members' values in declared order (trailing
// members with a default or optional may be left off there). One failing
// value anywhere fails the whole reply; nothing of it is used.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json_reader.hpp"
#include "peplink/records.hpp"

namespace vantorelle {

struct TokenResponse {
  std::string access_token;
  // Seconds, counted from the moment the reply is decoded.
  std::uint64_t expires_in = 0;
};

struct OrgSummary {
  std::string id;
};

struct OrgListResponse {
  // May be empty; only the first organisation is ever used.
  std::vector<OrgSummary> data;
};

struct RawInterface {
  std::string name;
  std::string type;    // empty when absent
  std::string status;  // empty when absent
  std::optional<RawCellularSignals> cellular_signals;
};

struct RawLanEntry {
  std::string ip;  // not parsed
};

struct RawRouteInfo {
  std::vector<RawLanEntry> lan;
};

struct RawDevice {
  std::uint64_t id = 0;  // 0: no per-device request names this device
  std::uint64_t group_id = 0;
  std::string sn;
  std::string name;
  // "onlineStatus" in the reply, the one member the service writes in camel case.
  std::optional<std::string> online_status;
  std::uint64_t uptime = 0;
  std::uint32_t client_count = 0;  // 0: the client list is not asked for
  std::vector<RawInterface> interfaces;
  std::optional<RawRouteInfo> route_info;
};

struct DeviceListResponse {
  std::vector<RawDevice> data;
};

struct RawClient {
  std::string mac;
  std::string ip;
  std::string name;  // empty when absent
  std::optional<std::string> manufacturer;
  std::string connection_type;
  std::string client_type_desc;
  bool active = false;
  std::string last_seen;
};

struct ClientListResponse {
  std::vector<RawClient> data;
};

// No member is required: {} is a tunnel whose values are all unknown.
struct RawWanTunnel {
  std::string name;
  std::string state;
  std::optional<std::uint32_t> rtt;
  // Only the first element of each is used; the rest must still be valid.
  std::vector<std::uint64_t> rx;
  std::vector<std::uint64_t> tx;
  std::vector<std::uint64_t> loss;
};

struct RawTunnelStatEntry {
  // Two levels of maps whose keys are the service's and are not used. A key
  // given twice inside one object keeps the value given last.
  std::map<std::string, std::map<std::string, RawWanTunnel>> tunnel_stat_list;
};

struct TunnelStatResponse {
  std::string resp_code;
  std::vector<RawTunnelStatEntry> data;  // empty when absent
};

// Reads a complete reply body: exactly one JSON value, white space around it
// allowed, nothing else. The error is the reader's own, with the member path
// and position; it names the records by the type texts "struct TokenResponse",
// "struct RawDevice", ... and is never shown to users.
Expected<TokenResponse, json::ReadError> decode_token_response(std::string_view body);
Expected<OrgListResponse, json::ReadError> decode_org_list_response(std::string_view body);
Expected<DeviceListResponse, json::ReadError> decode_device_list_response(std::string_view body);
Expected<ClientListResponse, json::ReadError> decode_client_list_response(std::string_view body);
Expected<TunnelStatResponse, json::ReadError> decode_tunnel_stat_response(std::string_view body);

}  // namespace vantorelle

namespace vantorelle::json {

#define VANTORELLE_REPLY_DECODER(type)          \
  template <>                                   \
  struct Decoder<type> {                        \
    static void decode(Reader& r, type& value); \
  };
VANTORELLE_REPLY_DECODER(TokenResponse)
VANTORELLE_REPLY_DECODER(OrgSummary)
VANTORELLE_REPLY_DECODER(OrgListResponse)
VANTORELLE_REPLY_DECODER(RawInterface)
VANTORELLE_REPLY_DECODER(RawLanEntry)
VANTORELLE_REPLY_DECODER(RawRouteInfo)
VANTORELLE_REPLY_DECODER(RawDevice)
VANTORELLE_REPLY_DECODER(DeviceListResponse)
VANTORELLE_REPLY_DECODER(RawClient)
VANTORELLE_REPLY_DECODER(ClientListResponse)
VANTORELLE_REPLY_DECODER(RawWanTunnel)
VANTORELLE_REPLY_DECODER(RawTunnelStatEntry)
VANTORELLE_REPLY_DECODER(TunnelStatResponse)
#undef VANTORELLE_REPLY_DECODER

}  // namespace vantorelle::json
