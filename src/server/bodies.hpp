#pragma once
// The API's own wire records: the request bodies handlers take and the small
// replies they give. Request bodies are read by the strict JSON reader with
// what follows the first value ignored; replies are compact JSON with every
// member present.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "config/json_forms.hpp"
#include "config/model.hpp"

namespace vantorelle {

struct AddSourceRequest {
  std::string name;
  std::optional<Protocol> protocol;
  std::optional<std::string> ndi_source_name;
};

struct AddDestinationRequest {
  std::string name;
  Ipv4 host;
  std::optional<Protocol> protocol;
  std::optional<std::uint16_t> dest_port;
  std::optional<std::string> dest_path;
  std::optional<std::string> ndi_output_name;
  std::optional<std::uint32_t> ndi_output_width;
  std::optional<std::uint32_t> ndi_output_height;
};

struct SetDestinationPortsRequest {
  std::optional<std::uint16_t> slot_base_port;
  std::optional<std::uint16_t> program_out_port;
};

struct SetSrtConfigRequest {
  std::optional<std::uint32_t> latency_ms;
  std::optional<std::string> passphrase;
};

struct SetGatewayRequest {
  std::optional<Ipv4> addr;
};

struct RouteRequest {
  std::string station_id;
  std::uint32_t slot = 0;
  FeedSource source;
};

struct SetCredentialsRequest {
  std::string client_id;
  std::string client_secret;
};

struct SetDeviceSubnetRequest {
  std::string device_sn;
  std::string cidr;
};

// Reads a request body as T: the first JSON value is the record, whatever
// follows it is not examined.
template <class T>
Expected<T, json::ReadError> read_body(std::string_view body) {
  return json::decode<T>(body, {.trailing = json::Trailing::Ignore});
}

// ---- Replies ----

struct InterfaceEntry {
  std::string name;
  Ipv4 ip;
  bool operator==(const InterfaceEntry&) const = default;
};

struct ExternalIpResponse {
  std::optional<std::string> ip;
};

struct VersionInfo {
  std::string version;
  std::string authors;
  std::string build_tag;
};

struct UpdateCheckResponse {
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
};

struct IngestStatus {
  bool ingest_running = false;
  bool thumbnail_running = false;
};

void to_json(nlohmann::ordered_json& j, const InterfaceEntry& v);
void to_json(nlohmann::ordered_json& j, const ExternalIpResponse& v);
void to_json(nlohmann::ordered_json& j, const VersionInfo& v);
void to_json(nlohmann::ordered_json& j, const UpdateCheckResponse& v);
void to_json(nlohmann::ordered_json& j, const IngestStatus& v);

// SRT passphrases never leave the process in clear: replies and broadcasts
// carry this text in place of a set passphrase, and an SRT-config request
// that carries it back keeps the stored passphrase.
inline constexpr std::string_view kPassphraseMask = "********";

// Replaces every set passphrase of the copy with the mask.
void mask_passphrases(MatrixState& state);
void mask_passphrase(Source& site);
void mask_passphrase(Destination& station);

// SRT accepts a passphrase of 10 to 79 bytes only; any other would leave the
// link unable to come up, so an SRT-config request carrying one is refused
// with this text and changes nothing. The mask and null are not passphrases.
inline constexpr std::string_view kPassphraseLengthError = "passphrase must be 10 to 79 bytes";
bool is_refused_passphrase(const std::optional<std::string>& requested);

}  // namespace vantorelle

namespace vantorelle::json {

#define VANTORELLE_BODY_DECODER(type)           \
  template <>                                   \
  struct Decoder<type> {                        \
    static void decode(Reader& r, type& value); \
  };
VANTORELLE_BODY_DECODER(AddSourceRequest)
VANTORELLE_BODY_DECODER(AddDestinationRequest)
VANTORELLE_BODY_DECODER(SetDestinationPortsRequest)
VANTORELLE_BODY_DECODER(SetSrtConfigRequest)
VANTORELLE_BODY_DECODER(SetGatewayRequest)
VANTORELLE_BODY_DECODER(RouteRequest)
VANTORELLE_BODY_DECODER(SetCredentialsRequest)
VANTORELLE_BODY_DECODER(SetDeviceSubnetRequest)
#undef VANTORELLE_BODY_DECODER

}  // namespace vantorelle::json
