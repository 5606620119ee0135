/*
 * Writes each Peplink record as a JSON object whose keys come out in the order they are assigned
 * here, because ordered_json keeps insertion order. Nested records and lists go through the shared
 * helpers optional_json and list_json.
 */
#include "peplink/records.hpp"

#include <cmath>

#include "common/json_dom.hpp"

namespace vantorelle {

using nlohmann::ordered_json;

namespace {

// Gives null both for an absent reading and for a NaN or infinite one, so a sinr of NaN comes out
// as null while 12.0 stays a number.
ordered_json finite_json(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? ordered_json(*v) : ordered_json();
}

}  // namespace

// The object is rebuilt from empty, so anything j held before is dropped. Only sinr and rsrq need
// finite_json, since the integer readings are always finite.
void to_json(ordered_json& j, const RawCellularSignals& v) {
  j = ordered_json::object();
  j["rssi"] = optional_json(v.rssi);
  j["sinr"] = finite_json(v.sinr);
  j["rsrp"] = optional_json(v.rsrp);
  j["rsrq"] = finite_json(v.rsrq);
}

void to_json(ordered_json& j, const PeplinkWanInterface& v) {
  j = ordered_json::object();
  j["name"] = v.name;
  j["conn_type"] = v.conn_type;
  j["status"] = v.status;
  j["signal"] = optional_json(v.signal);
}

void to_json(ordered_json& j, const ConnectedClient& v) {
  j = ordered_json::object();
  j["mac"] = v.mac;
  j["ip"] = v.ip;
  j["name"] = optional_json(v.name);
  j["manufacturer"] = optional_json(v.manufacturer);
  j["connection_type"] = v.connection_type;
  j["client_type_desc"] = v.client_type_desc;
  j["active"] = v.active;
  j["last_seen"] = v.last_seen;
}

void to_json(ordered_json& j, const PeplinkTunnel& v) {
  j = ordered_json::object();
  j["wan_name"] = v.wan_name;
  j["state"] = v.state;
  j["rtt_ms"] = optional_json(v.rtt_ms);
  j["rx_bytes"] = optional_json(v.rx_bytes);
  j["tx_bytes"] = optional_json(v.tx_bytes);
  j["loss_packets"] = optional_json(v.loss_packets);
}

// id and group_id are written as they stand, 0 included, between the head members and the three
// lists.
void to_json(ordered_json& j, const PeplinkDevice& v) {
  j = ordered_json::object();
  j["sn"] = v.sn;
  j["name"] = v.name;
  j["online"] = v.online;
  j["uptime_secs"] = v.uptime_secs;
  j["lan_ip"] = optional_json(v.lan_ip);
  j["id"] = v.id;
  j["group_id"] = v.group_id;
  j["wan_interfaces"] = list_json(v.wan_interfaces);
  j["clients"] = list_json(v.clients);
  j["tunnels"] = list_json(v.tunnels);
}

}  // namespace vantorelle
