#include "server/bodies.hpp"

#include "config/json_forms.hpp"

namespace vantorelle {

using nlohmann::ordered_json;

void to_json(ordered_json& j, const InterfaceEntry& v) {
  j = ordered_json::object();
  j["name"] = v.name;
  j["ip"] = v.ip.to_string();
}

void to_json(ordered_json& j, const ExternalIpResponse& v) {
  j = ordered_json::object();
  j["ip"] = v.ip ? ordered_json(*v.ip) : ordered_json();
}

void to_json(ordered_json& j, const VersionInfo& v) {
  j = ordered_json::object();
  j["version"] = v.version;
  j["authors"] = v.authors;
  j["build_tag"] = v.build_tag;
}

void to_json(ordered_json& j, const UpdateCheckResponse& v) {
  j = ordered_json::object();
  j["current_version"] = v.current_version;
  j["latest_version"] = v.latest_version ? ordered_json(*v.latest_version) : ordered_json();
  j["update_available"] = v.update_available;
}

void to_json(ordered_json& j, const IngestStatus& v) {
  j = ordered_json::object();
  j["ingest_running"] = v.ingest_running;
  j["thumbnail_running"] = v.thumbnail_running;
}

void mask_passphrase(Source& site) {
  if (site.srt_passphrase) site.srt_passphrase = std::string(kPassphraseMask);
}

void mask_passphrase(Destination& station) {
  if (station.srt_passphrase) station.srt_passphrase = std::string(kPassphraseMask);
}

bool is_refused_passphrase(const std::optional<std::string>& requested) {
  if (!requested || *requested == kPassphraseMask) return false;
  return requested->size() < 10 || requested->size() > 79;
}

void mask_passphrases(MatrixState& state) {
  for (auto& [id, site] : state.remote_sites) mask_passphrase(site);
  for (auto& station : state.stations) mask_passphrase(station);
}

}  // namespace vantorelle

namespace vantorelle::json {

void Decoder<AddSourceRequest>::decode(Reader& r, AddSourceRequest& v) {
  static const Record<AddSourceRequest> record = Record<AddSourceRequest>("AddSourceRequest")
                                                     .required("name", &AddSourceRequest::name)
                                                     .optional("protocol", &AddSourceRequest::protocol)
                                                     .optional("ndi_source_name", &AddSourceRequest::ndi_source_name)
                                                     .array_min(1);
  record.decode(r, v);
}

void Decoder<AddDestinationRequest>::decode(Reader& r, AddDestinationRequest& v) {
  using R = AddDestinationRequest;
  static const Record<R> record = Record<R>("AddDestinationRequest")
                                      .required("name", &R::name)
                                      .required("host", &R::host)
                                      .optional("protocol", &R::protocol)
                                      .optional("dest_port", &R::dest_port)
                                      .optional("dest_path", &R::dest_path)
                                      .optional("ndi_output_name", &R::ndi_output_name)
                                      .optional("ndi_output_width", &R::ndi_output_width)
                                      .optional("ndi_output_height", &R::ndi_output_height)
                                      .array_min(2);
  record.decode(r, v);
}

void Decoder<SetDestinationPortsRequest>::decode(Reader& r, SetDestinationPortsRequest& v) {
  using R = SetDestinationPortsRequest;
  static const Record<R> record = Record<R>("SetDestinationPortsRequest")
                                      .optional("slot_base_port", &R::slot_base_port)
                                      .optional("program_out_port", &R::program_out_port);
  record.decode(r, v);
}

void Decoder<SetSrtConfigRequest>::decode(Reader& r, SetSrtConfigRequest& v) {
  using R = SetSrtConfigRequest;
  static const Record<R> record = Record<R>("SetSrtConfigRequest")
                                      .optional("latency_ms", &R::latency_ms)
                                      .optional("passphrase", &R::passphrase);
  record.decode(r, v);
}

void Decoder<SetGatewayRequest>::decode(Reader& r, SetGatewayRequest& v) {
  static const Record<SetGatewayRequest> record =
      Record<SetGatewayRequest>("SetGatewayRequest").optional("addr", &SetGatewayRequest::addr);
  record.decode(r, v);
}

void Decoder<RouteRequest>::decode(Reader& r, RouteRequest& v) {
  static const Record<RouteRequest> record = Record<RouteRequest>("RouteRequest")
                                                 .required("station_id", &RouteRequest::station_id)
                                                 .required("slot", &RouteRequest::slot)
                                                 .required("source", &RouteRequest::source);
  record.decode(r, v);
}

void Decoder<SetCredentialsRequest>::decode(Reader& r, SetCredentialsRequest& v) {
  using R = SetCredentialsRequest;
  static const Record<R> record = Record<R>("SetCredentialsRequest")
                                      .required("client_id", &R::client_id)
                                      .required("client_secret", &R::client_secret);
  record.decode(r, v);
}

void Decoder<SetDeviceSubnetRequest>::decode(Reader& r, SetDeviceSubnetRequest& v) {
  using R = SetDeviceSubnetRequest;
  static const Record<R> record = Record<R>("SetDeviceSubnetRequest")
                                      .required("device_sn", &R::device_sn)
                                      .required("cidr", &R::cidr);
  record.decode(r, v);
}

}  // namespace vantorelle::json
