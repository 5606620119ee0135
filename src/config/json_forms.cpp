/*
 * Writes the configuration records as JSON text through a JsonWriter and reads them back through
 * the strict Reader. Writing uses one overload set of put, one per record or value type, each
 * emitting members in a fixed order and recursing into optional, vector, pair and map members.
 * text_of runs a writer over a value, json_text exposes it, and each to_json builds its DOM by
 * parsing that same text. Reading uses Decoder specialisations that build a static Record or Enum
 * table once and hand the Reader to it, with hand-written decoders for times, addresses,
 * FeedSource and the routes map.
 */
#include "config/json_forms.hpp"

#include <stdexcept>

#include "common/json_writer.hpp"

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
    // At most three digits are taken per part, so value stays below 1000 and cannot overflow; a
    // fourth digit is left in place and then fails the dot or end check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - start;
    // An empty part, a part above 255 such as "256", or a multi-digit part starting with '0' such
    // as "007" rejects the whole address; a lone "0" is allowed.
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  // Trailing characters after the fourth part, including another dot, make the address invalid.
  if (pos != text.size()) return std::nullopt;
  return Ipv4(bytes);
}

namespace {

// The optional and vector overloads are declared before the record overloads so that those
// non-template functions find them when they call put on an optional or vector member; the
// definitions come after all record overloads.
template <class T>
void put(JsonWriter& w, const std::optional<T>& v);
template <class T>
void put(JsonWriter& w, const std::vector<T>& items);

// Scalar leaves: strings and integers as JSON strings and numbers, times as UTC text, addresses in
// dotted form, and the two enums by their to_string names.
void put(JsonWriter& w, const std::string& v) { w.string(v); }
void put(JsonWriter& w, std::uint64_t v) { w.number(v); }
void put(JsonWriter& w, std::uint32_t v) { w.number(v); }
void put(JsonWriter& w, std::uint16_t v) { w.number(v); }
void put(JsonWriter& w, bool v) { w.boolean(v); }
void put(JsonWriter& w, const UtcTime& v) { w.string(format_utc(v)); }
void put(JsonWriter& w, const Ipv4& v) { w.string(v.to_string()); }
void put(JsonWriter& w, LinkStatus v) { w.string(to_string(v)); }
void put(JsonWriter& w, Protocol v) { w.string(to_string(v)); }

// Each member is written as a key followed by its value, joined by the comma operator so the key
// is always emitted first.
void put(JsonWriter& w, const RelayTraffic& v) {
  w.begin_object();
  w.key("bytes_total"), put(w, v.bytes_total);
  w.key("packets_total"), put(w, v.packets_total);
  w.key("connected_since"), put(w, v.connected_since);
  w.end_object();
}

void put(JsonWriter& w, const SrtSocketStatsEntry& v) {
  w.begin_object();
  w.key("rtt_ms"), put(w, v.rtt_ms);
  w.key("loss_packets"), put(w, v.loss_packets);
  w.key("retransmit_packets"), put(w, v.retransmit_packets);
  w.end_object();
}

void put(JsonWriter& w, const EndpointDiagnosticsEntry& v) {
  w.begin_object();
  w.key("reconnect_count"), put(w, v.reconnect_count);
  w.key("last_connected"), put(w, v.last_connected);
  w.key("last_disconnected"), put(w, v.last_disconnected);
  w.key("last_error"), put(w, v.last_error);
  w.key("last_error_at"), put(w, v.last_error_at);
  w.end_object();
}

void put(JsonWriter& w, const DestinationId& v) {
  w.begin_object();
  w.key("station_id"), put(w, v.station_id);
  w.key("slot"), put(w, v.slot);
  w.end_object();
}

// A FeedSource with an id becomes a one-member object holding a one-member object, for example a
// source with id "north" becomes {"RemoteSite":{"site_id":"north"}}, while the None kind is the
// bare string "None". The JSON names differ from the Kind names: Source maps to RemoteSite and
// DestinationProgramOut to StationProgramOut.
void put(JsonWriter& w, const FeedSource& v) {
  const auto variant = [&](std::string_view name, std::string_view member) {
    w.begin_object();
    w.key(name);
    w.begin_object();
    w.key(member), w.string(v.id());
    w.end_object();
    w.end_object();
  };
  switch (v.kind()) {
    case FeedSource::Kind::None: w.string("None"); return;
    case FeedSource::Kind::Source: variant("RemoteSite", "site_id"); return;
    case FeedSource::Kind::DestinationProgramOut: variant("StationProgramOut", "station_id"); return;
  }
}

// Writes each pair as a two-element array, so two pairs become [[a1,b1],[a2,b2]] rather than an
// object, which lets the first element be any type put can write.
template <class First, class Second>
void put_pairs(JsonWriter& w, const std::vector<std::pair<First, Second>>& pairs) {
  w.begin_array();
  for (const auto& [first, second] : pairs) {
    w.begin_array();
    put(w, first);
    put(w, second);
    w.end_array();
  }
  w.end_array();
}

// Both action lists use the pair-array form; return_actions goes through the same writer whatever
// it holds.
void put(JsonWriter& w, const Preset& v) {
  w.begin_object();
  w.key("id"), put(w, v.id);
  w.key("name"), put(w, v.name);
  w.key("actions"), put_pairs(w, v.actions);
  w.key("return_actions"), put_pairs(w, v.return_actions);
  w.end_object();
}

// Members are written in this order on every call; a member held in std::optional appears as null
// when empty rather than being left out, so the key set of a written Source does not depend on
// which values are set.
void put(JsonWriter& w, const Source& v) {
  w.begin_object();
  w.key("id"), put(w, v.id);
  w.key("name"), put(w, v.name);
  w.key("index"), put(w, v.index);
  w.key("status"), put(w, v.status);
  w.key("protocol"), put(w, v.protocol);
  w.key("srt_latency_ms"), put(w, v.srt_latency_ms);
  w.key("srt_passphrase"), put(w, v.srt_passphrase);
  w.key("ingest_traffic"), put(w, v.ingest_traffic);
  w.key("return_traffic"), put(w, v.return_traffic);
  w.key("ingest_diagnostics"), put(w, v.ingest_diagnostics);
  w.key("return_diagnostics"), put(w, v.return_diagnostics);
  w.key("ingest_srt_stats"), put(w, v.ingest_srt_stats);
  w.key("return_srt_stats"), put(w, v.return_srt_stats);
  w.key("ndi_source_name"), put(w, v.ndi_source_name);
  w.key("peplink_device_sn"), put(w, v.peplink_device_sn);
  w.key("return_slate"), put(w, v.return_slate);
  w.end_object();
}

// Like Source, every member key is always present and written in this fixed order, with empty
// optionals written as null.
void put(JsonWriter& w, const Destination& v) {
  w.begin_object();
  w.key("id"), put(w, v.id);
  w.key("name"), put(w, v.name);
  w.key("index"), put(w, v.index);
  w.key("host"), put(w, v.host);
  w.key("slot_base_port"), put(w, v.slot_base_port);
  w.key("program_out_port_override"), put(w, v.program_out_port_override);
  w.key("slot_status"), put(w, v.slot_status);
  w.key("program_out_connected"), put(w, v.program_out_connected);
  w.key("protocol"), put(w, v.protocol);
  w.key("dest_port"), put(w, v.dest_port);
  w.key("source"), put(w, v.source);
  w.key("dest_path"), put(w, v.dest_path);
  w.key("srt_latency_ms"), put(w, v.srt_latency_ms);
  w.key("srt_passphrase"), put(w, v.srt_passphrase);
  w.key("slot_traffic"), put(w, v.slot_traffic);
  w.key("program_out_traffic"), put(w, v.program_out_traffic);
  w.key("dest_traffic"), put(w, v.dest_traffic);
  w.key("slot_diagnostics"), put(w, v.slot_diagnostics);
  w.key("program_out_diagnostics"), put(w, v.program_out_diagnostics);
  w.key("slot_srt_stats"), put(w, v.slot_srt_stats);
  w.key("program_out_srt_stats"), put(w, v.program_out_srt_stats);
  w.key("ndi_output_name"), put(w, v.ndi_output_name);
  w.key("ndi_output_width"), put(w, v.ndi_output_width);
  w.key("ndi_output_height"), put(w, v.ndi_output_height);
  w.key("slot_slate"), put(w, v.slot_slate);
  w.key("dest_feed"), put(w, v.dest_feed);
  w.key("dest_diagnostics"), put(w, v.dest_diagnostics);
  w.end_object();
}

// Each map entry as a member named by its key text.
template <class K, class V, class C, class Name>
void put_map(JsonWriter& w, const std::map<K, V, C>& map, Name name) {
  w.begin_object();
  for (const auto& [k, v] : map) w.key(name(k)), put(w, v);
  w.end_object();
}

// String-keyed maps use their keys as names; routes keys are rendered as station id, colon, slot,
// so station "s1" slot 3 becomes the member "s1:3". stations goes through the vector overload.
void put(JsonWriter& w, const MatrixState& v) {
  const auto same = [](const std::string& k) -> const std::string& { return k; };
  w.begin_object();
  w.key("remote_sites"), put_map(w, v.remote_sites, same);
  w.key("stations"), put(w, v.stations);
  w.key("routes"), put_map(w, v.routes, [](const DestinationId& k) { return destination_id_display(k); });
  w.key("return_routes"), put_map(w, v.return_routes, same);
  w.key("presets"), put_map(w, v.presets, same);
  w.key("gateway_addr"), put(w, v.gateway_addr);
  w.end_object();
}

// An empty optional writes null; otherwise the held value is written as if it were not optional.
template <class T>
void put(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    put(w, *v);
  } else {
    w.null();
  }
}

// Writes the items as a JSON array in vector order; an empty vector writes [].
template <class T>
void put(JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) put(w, item);
  w.end_array();
}

// Builds a writer with the given indent and reserve hint, writes the value and returns the
// writer's finished text or its error; the default indent of -1 is what the compact json_text
// overloads and dom use.
template <class T>
Expected<std::string, std::string> text_of(const T& v, int indent = -1, std::size_t reserve = 0) {
  JsonWriter w(indent, reserve);
  put(w, v);
  return std::move(w).finish();
}

// The DOM form of a record, for the callers that build documents; it reads
// back the text, so there is one description of each record's members.
template <class T>
void dom(ordered_json& j, const T& v) {
  auto text = text_of(v);
  if (!text) throw std::invalid_argument(text.error());
  j = ordered_json::parse(*text);
}

}  // namespace

// The reserve hint grows with the number of sites and stations: 3 sites and 2 stations give 4096 +
// 1280 × 5 = 10496 bytes.
Expected<std::string, std::string> json_text(const MatrixState& state, int indent) {
  return text_of(state, indent, 4096 + 1280 * (state.remote_sites.size() + state.stations.size()));
}

// Sites and stations alone are always written compact, with no indent parameter.
Expected<std::string, std::string> json_text(const Source& site) { return text_of(site); }

Expected<std::string, std::string> json_text(const Destination& station) { return text_of(station); }

// Each to_json overload goes through dom, so the DOM form always matches the text form member for
// member.
void to_json(ordered_json& j, const RelayTraffic& v) { dom(j, v); }
void to_json(ordered_json& j, const SrtSocketStatsEntry& v) { dom(j, v); }
void to_json(ordered_json& j, const EndpointDiagnosticsEntry& v) { dom(j, v); }
void to_json(ordered_json& j, LinkStatus v) { dom(j, v); }
void to_json(ordered_json& j, Protocol v) { dom(j, v); }
void to_json(ordered_json& j, const DestinationId& v) { dom(j, v); }
void to_json(ordered_json& j, const FeedSource& v) { dom(j, v); }
void to_json(ordered_json& j, const Preset& v) { dom(j, v); }
void to_json(ordered_json& j, const Source& v) { dom(j, v); }
void to_json(ordered_json& j, const Destination& v) { dom(j, v); }
void to_json(ordered_json& j, const MatrixState& v) { dom(j, v); }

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

// The record table is built once on first use and reused by later decodes; its label names the
// enclosing variant, and site_id is the only member it reads.
template <>
struct Decoder<SiteRef> {
  static void decode(Reader& r, SiteRef& v) {
    static const Record<SiteRef> record =
        Record<SiteRef>("variant FeedSource::RemoteSite").required("site_id", &SiteRef::site_id);
    record.decode(r, v);
  }
};

// Same as the RemoteSite inner object, but for the StationProgramOut variant and its station_id
// member.
template <>
struct Decoder<StationRef> {
  static void decode(Reader& r, StationRef& v) {
    static const Record<StationRef> record =
        Record<StationRef>("variant FeedSource::StationProgramOut").required("station_id", &StationRef::station_id);
    record.decode(r, v);
  }
};

// Reads a string, then parses it as RFC 3339; on failure the message quotes the text and names the
// expected form, as in: invalid value: string "x", expected an RFC 3339 date-time.
void Decoder<UtcTime>::decode(Reader& r, UtcTime& value) {
  static constexpr std::string_view expected = "an RFC 3339 date-time";
  const std::string text = r.read_string(expected);
  const auto t = parse_rfc3339(text);
  if (!t) r.fail("invalid value: string " + quote_for_message(text) + ", expected " + std::string(expected));
  value = *t;
}

// The token must be a string, and its text must pass parse_ipv4; all bad syntax gives the one
// message without the text.
void Decoder<Ipv4>::decode(Reader& r, Ipv4& value) {
  const auto addr = parse_ipv4(r.read_string("IPv4 address"));
  if (!addr) r.fail("invalid IPv4 address syntax");
  value = *addr;
}

// bytes_total and packets_total must be present; connected_since may be missing.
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
  // Only reconnect_count is required; each time and error member may be missing.
  static const Record<E> record = Record<E>("EndpointDiagnosticsEntry")
                                      .required("reconnect_count", &E::reconnect_count)
                                      .optional("last_connected", &E::last_connected)
                                      .optional("last_disconnected", &E::last_disconnected)
                                      .optional("last_error", &E::last_error)
                                      .optional("last_error_at", &E::last_error_at);
  record.decode(r, value);
}

// The enum is read from its exact member name text; any other string is handed to the Enum table's
// own error.
void Decoder<LinkStatus>::decode(Reader& r, LinkStatus& value) {
  static const Enum<LinkStatus> e("LinkStatus", {{"Offline", LinkStatus::Offline},
                                                 {"Standby", LinkStatus::Standby},
                                                 {"Live", LinkStatus::Live}});
  e.decode(r, value);
}

// The five protocol names are matched exactly as written here, which is also the form put writes
// through to_string.
void Decoder<Protocol>::decode(Reader& r, Protocol& value) {
  static const Enum<Protocol> e("Protocol", {{"Srt", Protocol::Srt},
                                             {"UdpMpegTs", Protocol::UdpMpegTs},
                                             {"Rtmp", Protocol::Rtmp},
                                             {"Rist", Protocol::Rist},
                                             {"Ndi", Protocol::Ndi}});
  e.decode(r, value);
}

// Both members are required in the object form; the routes map instead reads a slot from member
// name text through decode_routes.
void Decoder<DestinationId>::decode(Reader& r, DestinationId& value) {
  static const Record<DestinationId> record = Record<DestinationId>("DestinationId")
                                                  .required("station_id", &DestinationId::station_id)
                                                  .required("slot", &DestinationId::slot);
  record.decode(r, value);
}

// Accepts two shapes. A bare string may only be "None"; "RemoteSite" or "StationProgramOut" as a
// string fails as a unit variant used where a struct variant is needed, and any other name lists
// the known variants in this order. An object must have exactly one member naming a variant, for
// example {"RemoteSite":{"site_id":"n"}} yields source("n") and {"None":null} yields none(). Any
// other token fails as an invalid type for enum FeedSource.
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
      // An empty object has no variant name, so it fails before any value is read.
      if (!r.next_member(name)) r.fail("expected a map with a single key");
      // The name is checked before its value is entered, so an unknown variant is reported at the
      // member name.
      if (name != "None" && name != "RemoteSite" && name != "StationProgramOut") {
        r.fail_at_member_name(unknown_variant_message(name, variants));
      }
      {
        // The inner block keeps the member scope only while the variant's value is decoded; it
        // closes before the check for a second member.
        auto scope = r.member(name);
        if (name == "None") {
          // In object form None must carry null, so {"None":{}} fails as an invalid type.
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
      // A second member after the variant fails at that member's name, so
      // {"None":null,"RemoteSite":{}} is rejected.
      if (r.next_member(name)) r.fail_at_member_name("expected a map with a single key");
      return;
    }
    default: r.fail_invalid_type("enum FeedSource");
  }
}

// return_actions may be missing; id, name and actions are required.
void Decoder<Preset>::decode(Reader& r, Preset& value) {
  static const Record<Preset> record = Record<Preset>("Preset")
                                           .required("id", &Preset::id)
                                           .required("name", &Preset::name)
                                           .required("actions", &Preset::actions)
                                           .optional("return_actions", &Preset::return_actions);
  record.decode(r, value);
}

// Only id, name, index and status are required; every other member may be missing.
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
                                           .optional("peplink_device_sn", &Source::peplink_device_sn)
                                           .optional("return_slate", &Source::return_slate);
  record.decode(r, value);
}

void Decoder<Destination>::decode(Reader& r, Destination& value) {
  using D = Destination;
  // Only id, name, index and host are required; all port overrides, traffic, diagnostics and
  // output members may be missing.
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
                                      .optional("ndi_output_height", &D::ndi_output_height)
                                      .optional("slot_slate", &D::slot_slate)
                                      .optional("dest_feed", &D::dest_feed)
                                      .optional("dest_diagnostics", &D::dest_diagnostics);
  record.decode(r, value);
}

namespace {

// Clears the map first, so the decoded routes replace any existing ones rather than merging with
// them. Each member name must parse as station id, colon and slot, otherwise the parse error is
// reported at that name; a repeated name keeps the last value through insert_or_assign.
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

// Every member may be missing. routes is decoded by decode_routes rather than as a plain map, and
// the alias "salvos" is given right after the presets entry it follows.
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
