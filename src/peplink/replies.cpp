/*
 * Turns InControl2 reply bodies into their records. Each public decode function runs the strict
 * reader over the whole body, with trailing content refused. Each Decoder specialisation lists the
 * JSON member names, marks which are required, and names the struct member each one fills. The
 * decoders reach one another through the reader as the types nest, from a list response down to
 * its entries. Each record table is built once, on first use, as a function-local static.
 */
#include "peplink/replies.hpp"

namespace vantorelle {

namespace {

// Trailing::Refuse makes anything after the one JSON value, other than white space, fail the whole
// decode. A body such as {} {} is therefore an error rather than its first object.
template <class T>
Expected<T, json::ReadError> decode_reply(std::string_view body) {
  return json::decode<T>(body, json::ReadOptions{.trailing = json::Trailing::Refuse});
}

}  // namespace

Expected<TokenResponse, json::ReadError> decode_token_response(std::string_view body) {
  return decode_reply<TokenResponse>(body);
}

Expected<OrgListResponse, json::ReadError> decode_org_list_response(std::string_view body) {
  return decode_reply<OrgListResponse>(body);
}

Expected<DeviceListResponse, json::ReadError> decode_device_list_response(std::string_view body) {
  return decode_reply<DeviceListResponse>(body);
}

Expected<ClientListResponse, json::ReadError> decode_client_list_response(std::string_view body) {
  return decode_reply<ClientListResponse>(body);
}

Expected<TunnelStatResponse, json::ReadError> decode_tunnel_stat_response(std::string_view body) {
  return decode_reply<TunnelStatResponse>(body);
}

}  // namespace vantorelle

namespace vantorelle::json {

// Records without a required member take the empty array too (every member
// then keeps its default): array_min(0). Elsewhere the array must reach the
// last required member, which the reader works out by itself.

void Decoder<TokenResponse>::decode(Reader& r, TokenResponse& v) {
  using R = TokenResponse;
  // Built once on the first call; C++ makes the initialisation of a function-local static
  // thread-safe. Both members are required, so a token reply without expires_in fails as a whole.
  static const Record<R> record = Record<R>("TokenResponse")
                                      .required("access_token", &R::access_token)
                                      .required("expires_in", &R::expires_in);
  record.decode(r, v);
}

void Decoder<OrgSummary>::decode(Reader& r, OrgSummary& v) {
  using R = OrgSummary;
  // Only id is read; any other member of an organisation is skipped.
  static const Record<R> record = Record<R>("OrgSummary").required("id", &R::id);
  record.decode(r, v);
}

void Decoder<OrgListResponse>::decode(Reader& r, OrgListResponse& v) {
  using R = OrgListResponse;
  // data is required, but an empty array is accepted and gives an empty list.
  static const Record<R> record = Record<R>("OrgListResponse").required("data", &R::data);
  record.decode(r, v);
}

void Decoder<RawInterface>::decode(Reader& r, RawInterface& v) {
  using R = RawInterface;
  // Only name is required. A missing type or status leaves that string empty, and a missing
  // cellular_signals leaves it nullopt.
  static const Record<R> record = Record<R>("RawInterface")
                                      .required("name", &R::name)
                                      .optional("type", &R::type)
                                      .optional("status", &R::status)
                                      .optional("cellular_signals", &R::cellular_signals)
                                      .array_min(0);
  record.decode(r, v);
}

void Decoder<RawLanEntry>::decode(Reader& r, RawLanEntry& v) {
  using R = RawLanEntry;
  // The address text is taken as given; nothing here checks its form.
  static const Record<R> record = Record<R>("RawLanEntry").required("ip", &R::ip);
  record.decode(r, v);
}

void Decoder<RawRouteInfo>::decode(Reader& r, RawRouteInfo& v) {
  using R = RawRouteInfo;
  static const Record<R> record = Record<R>("RawRouteInfo").optional("lan", &R::lan).array_min(0);
  record.decode(r, v);
}

void Decoder<RawDevice>::decode(Reader& r, RawDevice& v) {
  using R = RawDevice;
  // The JSON name onlineStatus fills online_status. When absent, id, group_id, uptime and
  // client_count keep 0, and interfaces keeps an empty list.
  static const Record<R> record = Record<R>("RawDevice")
                                      .optional("id", &R::id)
                                      .optional("group_id", &R::group_id)
                                      .required("sn", &R::sn)
                                      .required("name", &R::name)
                                      .optional("onlineStatus", &R::online_status)
                                      .optional("uptime", &R::uptime)
                                      .optional("client_count", &R::client_count)
                                      .optional("interfaces", &R::interfaces)
                                      .optional("route_info", &R::route_info)
                                      .array_min(0);
  record.decode(r, v);
}

void Decoder<DeviceListResponse>::decode(Reader& r, DeviceListResponse& v) {
  using R = DeviceListResponse;
  static const Record<R> record = Record<R>("DeviceListResponse").required("data", &R::data);
  record.decode(r, v);
}

void Decoder<RawClient>::decode(Reader& r, RawClient& v) {
  using R = RawClient;
  // name is optional and stays an empty string when absent, while manufacturer keeps its absence
  // as nullopt. active is required even though the struct gives it a default.
  static const Record<R> record = Record<R>("RawClient")
                                      .required("mac", &R::mac)
                                      .required("ip", &R::ip)
                                      .optional("name", &R::name)
                                      .optional("manufacturer", &R::manufacturer)
                                      .required("connection_type", &R::connection_type)
                                      .required("client_type_desc", &R::client_type_desc)
                                      .required("active", &R::active)
                                      .required("last_seen", &R::last_seen);
  record.decode(r, v);
}

void Decoder<ClientListResponse>::decode(Reader& r, ClientListResponse& v) {
  using R = ClientListResponse;
  static const Record<R> record = Record<R>("ClientListResponse").required("data", &R::data);
  record.decode(r, v);
}

void Decoder<RawWanTunnel>::decode(Reader& r, RawWanTunnel& v) {
  using R = RawWanTunnel;
  // No member is required, so {} decodes to a tunnel with empty name and state, no rtt and empty
  // counter lists. With array_min(0), [] decodes to that same tunnel.
  static const Record<R> record = Record<R>("RawWanTunnel")
                                      .optional("name", &R::name)
                                      .optional("state", &R::state)
                                      .optional("rtt", &R::rtt)
                                      .optional("rx", &R::rx)
                                      .optional("tx", &R::tx)
                                      .optional("loss", &R::loss)
                                      .array_min(0);
  record.decode(r, v);
}

void Decoder<RawTunnelStatEntry>::decode(Reader& r, RawTunnelStatEntry& v) {
  using R = RawTunnelStatEntry;
  // The two-level map accepts whatever keys the service sends. An absent tunnel_stat_list leaves
  // the map empty.
  static const Record<R> record =
      Record<R>("RawTunnelStatEntry").optional("tunnel_stat_list", &R::tunnel_stat_list).array_min(0);
  record.decode(r, v);
}

void Decoder<TunnelStatResponse>::decode(Reader& r, TunnelStatResponse& v) {
  using R = TunnelStatResponse;
  // resp_code must be present, but its value is not checked here. An absent data leaves an empty
  // list.
  static const Record<R> record = Record<R>("TunnelStatResponse")
                                      .required("resp_code", &R::resp_code)
                                      .optional("data", &R::data)
                                      .array_min(0);
  record.decode(r, v);
}

}  // namespace vantorelle::json
