#include "config/json_forms.hpp"

namespace vantorelle {

using nlohmann::ordered_json;

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4::bytes_type bytes{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return Ipv4(bytes);
}

namespace {

ordered_json time_json(const std::optional<UtcTime>& t) { return t ? ordered_json(format_utc(*t)) : ordered_json(); }

template <class T>
ordered_json optional_json(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json();
}

template <class T>
ordered_json list_json(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ordered_json(item));
  return out;
}

template <class T>
ordered_json list_json(const std::vector<std::optional<T>>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(optional_json(item));
  return out;
}

}  // namespace

void to_json(ordered_json& j, const RelayTraffic& v) {
  j = ordered_json::object();
  j["bytes_total"] = v.bytes_total;
  j["packets_total"] = v.packets_total;
  j["connected_since"] = time_json(v.connected_since);
}

void to_json(ordered_json& j, const SrtSocketStatsEntry& v) {
  j = ordered_json::object();
  j["rtt_ms"] = v.rtt_ms;
  j["loss_packets"] = v.loss_packets;
  j["retransmit_packets"] = v.retransmit_packets;
}

void to_json(ordered_json& j, const EndpointDiagnosticsEntry& v) {
  j = ordered_json::object();
  j["reconnect_count"] = v.reconnect_count;
  j["last_connected"] = time_json(v.last_connected);
  j["last_disconnected"] = time_json(v.last_disconnected);
  j["last_error"] = optional_json(v.last_error);
  j["last_error_at"] = time_json(v.last_error_at);
}

void to_json(ordered_json& j, LinkStatus v) { j = to_string(v); }

void to_json(ordered_json& j, Protocol v) { j = to_string(v); }

void to_json(ordered_json& j, const DestinationId& v) {
  j = ordered_json::object();
  j["station_id"] = v.station_id;
  j["slot"] = v.slot;
}

void to_json(ordered_json& j, const FeedSource& v) {
  switch (v.kind()) {
    case FeedSource::Kind::None: j = "None"; return;
    case FeedSource::Kind::Source: j = {{"RemoteSite", {{"site_id", v.id()}}}}; return;
    case FeedSource::Kind::DestinationProgramOut: j = {{"StationProgramOut", {{"station_id", v.id()}}}}; return;
  }
}

void to_json(ordered_json& j, const Preset& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  ordered_json actions = ordered_json::array();
  for (const auto& [site, slot] : v.actions) actions.push_back(ordered_json::array({site, ordered_json(slot)}));
  j["actions"] = std::move(actions);
  ordered_json return_actions = ordered_json::array();
  for (const auto& [site, feed] : v.return_actions) {
    return_actions.push_back(ordered_json::array({site, ordered_json(feed)}));
  }
  j["return_actions"] = std::move(return_actions);
}

void to_json(ordered_json& j, const Source& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["index"] = v.index;
  j["status"] = v.status;
  j["protocol"] = v.protocol;
  j["srt_latency_ms"] = optional_json(v.srt_latency_ms);
  j["srt_passphrase"] = optional_json(v.srt_passphrase);
  j["ingest_traffic"] = v.ingest_traffic;
  j["return_traffic"] = v.return_traffic;
  j["ingest_diagnostics"] = v.ingest_diagnostics;
  j["return_diagnostics"] = v.return_diagnostics;
  j["ingest_srt_stats"] = optional_json(v.ingest_srt_stats);
  j["return_srt_stats"] = optional_json(v.return_srt_stats);
  j["ndi_source_name"] = optional_json(v.ndi_source_name);
  j["peplink_device_sn"] = optional_json(v.peplink_device_sn);
}

void to_json(ordered_json& j, const Destination& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["index"] = v.index;
  j["host"] = v.host.to_string();
  j["slot_base_port"] = optional_json(v.slot_base_port);
  j["program_out_port_override"] = optional_json(v.program_out_port_override);
  j["slot_status"] = list_json(v.slot_status);
  j["program_out_connected"] = v.program_out_connected;
  j["protocol"] = v.protocol;
  j["dest_port"] = optional_json(v.dest_port);
  j["source"] = v.source;
  j["dest_path"] = optional_json(v.dest_path);
  j["srt_latency_ms"] = optional_json(v.srt_latency_ms);
  j["srt_passphrase"] = optional_json(v.srt_passphrase);
  j["slot_traffic"] = list_json(v.slot_traffic);
  j["program_out_traffic"] = v.program_out_traffic;
  j["dest_traffic"] = v.dest_traffic;
  j["slot_diagnostics"] = list_json(v.slot_diagnostics);
  j["program_out_diagnostics"] = v.program_out_diagnostics;
  j["slot_srt_stats"] = list_json(v.slot_srt_stats);
  j["program_out_srt_stats"] = optional_json(v.program_out_srt_stats);
  j["ndi_output_name"] = optional_json(v.ndi_output_name);
  j["ndi_output_width"] = optional_json(v.ndi_output_width);
  j["ndi_output_height"] = optional_json(v.ndi_output_height);
}

void to_json(ordered_json& j, const MatrixState& v) {
  j = ordered_json::object();
  ordered_json sites = ordered_json::object();
  for (const auto& [id, site] : v.remote_sites) sites[id] = site;
  j["remote_sites"] = std::move(sites);
  j["stations"] = list_json(v.stations);
  ordered_json routes = ordered_json::object();
  for (const auto& [slot, feed] : v.routes) routes[destination_id_display(slot)] = feed;
  j["routes"] = std::move(routes);
  ordered_json return_routes = ordered_json::object();
  for (const auto& [site, feed] : v.return_routes) return_routes[site] = feed;
  j["return_routes"] = std::move(return_routes);
  ordered_json presets = ordered_json::object();
  for (const auto& [id, preset] : v.presets) presets[id] = preset;
  j["presets"] = std::move(presets);
  j["gateway_addr"] = v.gateway_addr ? ordered_json(v.gateway_addr->to_string()) : ordered_json();
}

}  // namespace vantorelle

namespace vantorelle::json {

namespace {

// The inner objects of the two FeedSource variants that carry an id.
struct SiteRef {
  std::string site_id;
};
struct StationRef {
  std::string station_id;
};

}  // namespace

template <>
struct Decoder<SiteRef> {
  static void decode(Reader& r, SiteRef& v) {
    static const Record<SiteRef> record =
        Record<SiteRef>("variant FeedSource::RemoteSite").required("site_id", &SiteRef::site_id);
    record.decode(r, v);
  }
};

template <>
struct Decoder<StationRef> {
  static void decode(Reader& r, StationRef& v) {
    static const Record<StationRef> record =
        Record<StationRef>("variant FeedSource::StationProgramOut").required("station_id", &StationRef::station_id);
    record.decode(r, v);
  }
};

void Decoder<UtcTime>::decode(Reader& r, UtcTime& value) {
  static constexpr std::string_view expected = "an RFC 3339 date-time";
  const std::string text = r.read_string(expected);
  const auto t = parse_rfc3339(text);
  if (!t) r.fail("invalid value: string " + quote_for_message(text) + ", expected " + std::string(expected));
  value = *t;
}

void Decoder<Ipv4>::decode(Reader& r, Ipv4& value) {
  const auto addr = parse_ipv4(r.read_string("IPv4 address"));
  if (!addr) r.fail("invalid IPv4 address syntax");
  value = *addr;
}

void Decoder<RelayTraffic>::decode(Reader& r, RelayTraffic& value) {
  static const Record<RelayTraffic> record = Record<RelayTraffic>("RelayTraffic")
                                                 .required("bytes_total", &RelayTraffic::bytes_total)
                                                 .required("packets_total", &RelayTraffic::packets_total)
                                                 .optional("connected_since", &RelayTraffic::connected_since);
  record.decode(r, value);
}

void Decoder<SrtSocketStatsEntry>::decode(Reader& r, SrtSocketStatsEntry& value) {
  static const Record<SrtSocketStatsEntry> record =
      Record<SrtSocketStatsEntry>("SrtSocketStatsEntry")
          .required("rtt_ms", &SrtSocketStatsEntry::rtt_ms)
          .required("loss_packets", &SrtSocketStatsEntry::loss_packets)
          .required("retransmit_packets", &SrtSocketStatsEntry::retransmit_packets);
  record.decode(r, value);
}

void Decoder<EndpointDiagnosticsEntry>::decode(Reader& r, EndpointDiagnosticsEntry& value) {
  using E = EndpointDiagnosticsEntry;
  static const Record<E> record = Record<E>("EndpointDiagnosticsEntry")
                                      .required("reconnect_count", &E::reconnect_count)
                                      .optional("last_connected", &E::last_connected)
                                      .optional("last_disconnected", &E::last_disconnected)
                                      .optional("last_error", &E::last_error)
                                      .optional("last_error_at", &E::last_error_at);
  record.decode(r, value);
}

void Decoder<LinkStatus>::decode(Reader& r, LinkStatus& value) {
  static const Enum<LinkStatus> e("LinkStatus", {{"Offline", LinkStatus::Offline},
                                                 {"Standby", LinkStatus::Standby},
                                                 {"Live", LinkStatus::Live}});
  e.decode(r, value);
}

void Decoder<Protocol>::decode(Reader& r, Protocol& value) {
  static const Enum<Protocol> e("Protocol", {{"Srt", Protocol::Srt},
                                             {"UdpMpegTs", Protocol::UdpMpegTs},
                                             {"Rtmp", Protocol::Rtmp},
                                             {"Rist", Protocol::Rist},
                                             {"Ndi", Protocol::Ndi}});
  e.decode(r, value);
}

void Decoder<DestinationId>::decode(Reader& r, DestinationId& value) {
  static const Record<DestinationId> record = Record<DestinationId>("DestinationId")
                                                  .required("station_id", &DestinationId::station_id)
                                                  .required("slot", &DestinationId::slot);
  record.decode(r, value);
}

void Decoder<FeedSource>::decode(Reader& r, FeedSource& value) {
  static const std::vector<std::string> variants{"StationProgramOut", "RemoteSite", "None"};
  switch (r.peek()) {
    case Token::String: {
      const std::string name = r.read_string();
      if (name == "None") {
        value = FeedSource::none();
      } else if (name == "RemoteSite" || name == "StationProgramOut") {
        r.fail("invalid type: unit variant, expected struct variant");
      } else {
        r.fail(unknown_variant_message(name, variants));
      }
      return;
    }
    case Token::Object: {
      r.begin_object("enum FeedSource");
      std::string name;
      if (!r.next_member(name)) r.fail("expected a map with a single key");
      if (name != "None" && name != "RemoteSite" && name != "StationProgramOut") {
        r.fail_at_member_name(unknown_variant_message(name, variants));
      }
      {
        auto scope = r.member(name);
        if (name == "None") {
          if (r.peek() != Token::Null) r.fail_invalid_type("unit variant");
          r.read_null();
          value = FeedSource::none();
        } else if (name == "RemoteSite") {
          SiteRef site;
          Decoder<SiteRef>::decode(r, site);
          value = FeedSource::source(std::move(site.site_id));
        } else {
          StationRef station;
          Decoder<StationRef>::decode(r, station);
          value = FeedSource::program_out(std::move(station.station_id));
        }
      }
      if (r.next_member(name)) r.fail_at_member_name("expected a map with a single key");
      return;
    }
    default: r.fail_invalid_type("enum FeedSource");
  }
}

void Decoder<Preset>::decode(Reader& r, Preset& value) {
  static const Record<Preset> record = Record<Preset>("Preset")
                                           .required("id", &Preset::id)
                                           .required("name", &Preset::name)
                                           .required("actions", &Preset::actions)
                                           .optional("return_actions", &Preset::return_actions);
  record.decode(r, value);
}

void Decoder<Source>::decode(Reader& r, Source& value) {
  static const Record<Source> record = Record<Source>("Source")
                                           .required("id", &Source::id)
                                           .required("name", &Source::name)
                                           .required("index", &Source::index)
                                           .required("status", &Source::status)
                                           .optional("protocol", &Source::protocol)
                                           .optional("srt_latency_ms", &Source::srt_latency_ms)
                                           .optional("srt_passphrase", &Source::srt_passphrase)
                                           .optional("ingest_traffic", &Source::ingest_traffic)
                                           .optional("return_traffic", &Source::return_traffic)
                                           .optional("ingest_diagnostics", &Source::ingest_diagnostics)
                                           .optional("return_diagnostics", &Source::return_diagnostics)
                                           .optional("ingest_srt_stats", &Source::ingest_srt_stats)
                                           .optional("return_srt_stats", &Source::return_srt_stats)
                                           .optional("ndi_source_name", &Source::ndi_source_name)
                                           .optional("peplink_device_sn", &Source::peplink_device_sn);
  record.decode(r, value);
}

void Decoder<Destination>::decode(Reader& r, Destination& value) {
  using D = Destination;
  static const Record<D> record = Record<D>("Destination")
                                      .required("id", &D::id)
                                      .required("name", &D::name)
                                      .required("index", &D::index)
                                      .required("host", &D::host)
                                      .optional("slot_base_port", &D::slot_base_port)
                                      .optional("program_out_port_override", &D::program_out_port_override)
                                      .optional("slot_status", &D::slot_status)
                                      .optional("program_out_connected", &D::program_out_connected)
                                      .optional("protocol", &D::protocol)
                                      .optional("dest_port", &D::dest_port)
                                      .optional("source", &D::source)
                                      .optional("dest_path", &D::dest_path)
                                      .optional("srt_latency_ms", &D::srt_latency_ms)
                                      .optional("srt_passphrase", &D::srt_passphrase)
                                      .optional("slot_traffic", &D::slot_traffic)
                                      .optional("program_out_traffic", &D::program_out_traffic)
                                      .optional("dest_traffic", &D::dest_traffic)
                                      .optional("slot_diagnostics", &D::slot_diagnostics)
                                      .optional("program_out_diagnostics", &D::program_out_diagnostics)
                                      .optional("slot_srt_stats", &D::slot_srt_stats)
                                      .optional("program_out_srt_stats", &D::program_out_srt_stats)
                                      .optional("ndi_output_name", &D::ndi_output_name)
                                      .optional("ndi_output_width", &D::ndi_output_width)
                                      .optional("ndi_output_height", &D::ndi_output_height);
  record.decode(r, value);
}

namespace {

void decode_routes(Reader& r, std::map<DestinationId, FeedSource>& routes) {
  r.begin_object("a map");
  routes.clear();
  std::string name;
  while (r.next_member(name)) {
    auto slot = parse_destination_key(name);
    if (!slot) r.fail_at_member_name(slot.error());
    auto scope = r.member(name);
    FeedSource feed;
    Decoder<FeedSource>::decode(r, feed);
    routes.insert_or_assign(std::move(*slot), std::move(feed));
  }
}

}  // namespace

void Decoder<MatrixState>::decode(Reader& r, MatrixState& value) {
  using M = MatrixState;
  static const Record<M> record = Record<M>("MatrixState")
                                      .optional("remote_sites", &M::remote_sites)
                                      .optional("stations", &M::stations)
                                      .optional("routes", &M::routes, decode_routes)
                                      .optional("return_routes", &M::return_routes)
                                      .optional("presets", &M::presets)
                                      .alias("salvos")
                                      .optional("gateway_addr", &M::gateway_addr);
  record.decode(r, value);
}

}  // namespace vantorelle::json
