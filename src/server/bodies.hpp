#pragma once
// The API's own wire records: the request bodies handlers take and the small
// replies they give. Each is its table of members (common/json_record.hpp).
// Request bodies are read by the strict JSON reader with what follows the
// first value ignored; replies are compact JSON with every member present.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/json_record.hpp"
#include "config/json_forms.hpp"
#include "config/model.hpp"

namespace vantorelle {

// The array form may stop after the name.
#define VANTORELLE_ADD_SOURCE_REQUEST_MEMBERS(X)  \
  X(name, std::string, Required)                  \
  X(protocol, std::optional<Protocol>, Optional)  \
  X(ndi_source_name, std::optional<std::string>, Optional)

struct AddSourceRequest {
  VANTORELLE_ADD_SOURCE_REQUEST_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(AddSourceRequest, VANTORELLE_ADD_SOURCE_REQUEST_MEMBERS, .array_min = 1)

// The array form may stop after the host.
#define VANTORELLE_ADD_DESTINATION_REQUEST_MEMBERS(X)         \
  X(name, std::string, Required)                              \
  X(host, Ipv4, Required)                                     \
  X(protocol, std::optional<Protocol>, Optional)              \
  X(dest_port, std::optional<std::uint16_t>, Optional)        \
  X(dest_path, std::optional<std::string>, Optional)          \
  X(ndi_output_name, std::optional<std::string>, Optional)    \
  X(ndi_output_width, std::optional<std::uint32_t>, Optional) \
  X(ndi_output_height, std::optional<std::uint32_t>, Optional)

struct AddDestinationRequest {
  VANTORELLE_ADD_DESTINATION_REQUEST_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(AddDestinationRequest, VANTORELLE_ADD_DESTINATION_REQUEST_MEMBERS, .array_min = 2)

#define VANTORELLE_SET_DESTINATION_PORTS_REQUEST_MEMBERS(X)  \
  X(slot_base_port, std::optional<std::uint16_t>, Optional)  \
  X(program_out_port, std::optional<std::uint16_t>, Optional)

struct SetDestinationPortsRequest {
  VANTORELLE_SET_DESTINATION_PORTS_REQUEST_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(SetDestinationPortsRequest, VANTORELLE_SET_DESTINATION_PORTS_REQUEST_MEMBERS)

#define VANTORELLE_SET_SRT_CONFIG_REQUEST_MEMBERS(X)     \
  X(latency_ms, std::optional<std::uint32_t>, Optional)  \
  X(passphrase, std::optional<std::string>, Optional)

struct SetSrtConfigRequest {
  VANTORELLE_SET_SRT_CONFIG_REQUEST_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(SetSrtConfigRequest, VANTORELLE_SET_SRT_CONFIG_REQUEST_MEMBERS)

#define VANTORELLE_SET_GATEWAY_REQUEST_MEMBERS(X) X(addr, std::optional<Ipv4>, Optional)

struct SetGatewayRequest {
  VANTORELLE_SET_GATEWAY_REQUEST_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(SetGatewayRequest, VANTORELLE_SET_GATEWAY_REQUEST_MEMBERS)

#define VANTORELLE_ROUTE_REQUEST_MEMBERS(X) \
  X(station_id, std::string, Required)      \
  X(slot, std::uint32_t, Required, 0)       \
  X(source, FeedSource, Required)

struct RouteRequest {
  VANTORELLE_ROUTE_REQUEST_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(RouteRequest, VANTORELLE_ROUTE_REQUEST_MEMBERS)

#define VANTORELLE_SET_CREDENTIALS_REQUEST_MEMBERS(X) \
  X(client_id, std::string, Required)                 \
  X(client_secret, std::string, Required)

struct SetCredentialsRequest {
  VANTORELLE_SET_CREDENTIALS_REQUEST_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(SetCredentialsRequest, VANTORELLE_SET_CREDENTIALS_REQUEST_MEMBERS)

#define VANTORELLE_SET_DEVICE_SUBNET_REQUEST_MEMBERS(X) \
  X(device_sn, std::string, Required)                   \
  X(cidr, std::string, Required)

struct SetDeviceSubnetRequest {
  VANTORELLE_SET_DEVICE_SUBNET_REQUEST_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(SetDeviceSubnetRequest, VANTORELLE_SET_DEVICE_SUBNET_REQUEST_MEMBERS)

// Reads a request body as T: the first JSON value is the record, whatever
// follows it is not examined.
template <class T>
Expected<T, json::ReadError> read_body(std::string_view body) {
  return json::decode<T>(body, {.trailing = json::Trailing::Ignore});
}

// ---- Replies ----

#define VANTORELLE_INTERFACE_ENTRY_MEMBERS(X) \
  X(name, std::string, Required)              \
  X(ip, Ipv4, Required)

struct InterfaceEntry {
  VANTORELLE_INTERFACE_ENTRY_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const InterfaceEntry&) const = default;
};
VANTORELLE_DESCRIBE(InterfaceEntry, VANTORELLE_INTERFACE_ENTRY_MEMBERS)

#define VANTORELLE_EXTERNAL_IP_RESPONSE_MEMBERS(X) X(ip, std::optional<std::string>, Optional)

struct ExternalIpResponse {
  VANTORELLE_EXTERNAL_IP_RESPONSE_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(ExternalIpResponse, VANTORELLE_EXTERNAL_IP_RESPONSE_MEMBERS)

#define VANTORELLE_VERSION_INFO_MEMBERS(X) \
  X(version, std::string, Required)        \
  X(authors, std::string, Required)        \
  X(build_tag, std::string, Required)

struct VersionInfo {
  VANTORELLE_VERSION_INFO_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(VersionInfo, VANTORELLE_VERSION_INFO_MEMBERS)

#define VANTORELLE_UPDATE_CHECK_RESPONSE_MEMBERS(X)         \
  X(current_version, std::string, Required)                 \
  X(latest_version, std::optional<std::string>, Optional)   \
  X(update_available, bool, Required, false)

struct UpdateCheckResponse {
  VANTORELLE_UPDATE_CHECK_RESPONSE_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(UpdateCheckResponse, VANTORELLE_UPDATE_CHECK_RESPONSE_MEMBERS)

#define VANTORELLE_INGEST_STATUS_MEMBERS(X)   \
  X(ingest_running, bool, Required, false)    \
  X(thumbnail_running, bool, Required, false)

struct IngestStatus {
  VANTORELLE_INGEST_STATUS_MEMBERS(VANTORELLE_DECLARE_MEMBER)
};
VANTORELLE_DESCRIBE(IngestStatus, VANTORELLE_INGEST_STATUS_MEMBERS)

// SRT passphrases never leave the process in clear: replies and broadcasts
// carry this text in place of a set passphrase, and an SRT-config request
// that carries it back keeps the stored passphrase.
inline constexpr std::string_view kPassphraseMask = "********";

// Replaces a set passphrase of the record (a site or a station) with the
// mask; every one of the state's in mask_passphrases.
template <class Record>
void mask_passphrase(Record& record) {
  if (record.srt_passphrase) record.srt_passphrase = std::string(kPassphraseMask);
}
void mask_passphrases(MatrixState& state);

// The passphrase an SRT-config request stores: the one it carries, or, when
// it carries the mask, the one the record (a site or a station, none when
// it is gone) holds already.
template <class Record>
std::optional<std::string> passphrase_to_store(const std::optional<std::string>& requested, const Record* stored) {
  if (requested != kPassphraseMask) return requested;
  return stored != nullptr ? stored->srt_passphrase : requested;
}

// SRT accepts a passphrase of 10 to 79 bytes only; any other would leave the
// link unable to come up, so an SRT-config request carrying one is refused
// with this text and changes nothing. The mask and null are not passphrases.
inline constexpr std::string_view kPassphraseLengthError = "passphrase must be 10 to 79 bytes";
bool is_refused_passphrase(const std::optional<std::string>& requested);

}  // namespace vantorelle
