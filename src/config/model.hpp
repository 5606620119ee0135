#pragma once
// The configuration model: every site, station, route, return route and
// preset, plus the chosen gateway address. One instance lives behind the
// configuration's reader-writer lock for the whole run.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "common/expected.hpp"
#include "common/stats_records.hpp"

namespace vantorelle {

using Ipv4 = boost::asio::ip::address_v4;

// The state of a site's ingest or of a station slot.
enum class LinkStatus { Offline, Standby, Live };

// The transport of a site or a station; Srt when absent.
enum class Protocol { Srt, UdpMpegTs, Rtmp, Rist, Ndi };

const char* to_string(LinkStatus s);
const char* to_string(Protocol p);

// One slot of one station. Text form: "{station_id}:{slot}".
struct DestinationId {
  std::string station_id;
  std::uint32_t slot = 0;

  auto operator<=>(const DestinationId&) const = default;
  bool operator==(const DestinationId&) const = default;
};

std::string destination_id_display(const DestinationId& id);

// Reads the text form back: the station id is everything before the first
// colon (possibly empty); the slot is an optional "+" and decimal digits
// (leading zeros allowed) that fit 32 bits. Fails with
// "invalid destination id '{key}'".
Expected<DestinationId, std::string> parse_destination_key(std::string_view key);

// What feeds a slot, a single-input station or a return path.
class FeedSource {
 public:
  // Declared in the order of the JSON variant names.
  enum class Kind { DestinationProgramOut, Source, None };

  FeedSource() = default;
  static FeedSource none() { return {}; }
  static FeedSource source(std::string site_id) { return FeedSource(Kind::Source, std::move(site_id)); }
  static FeedSource program_out(std::string station_id) {
    return FeedSource(Kind::DestinationProgramOut, std::move(station_id));
  }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_source() const { return kind_ == Kind::Source; }
  bool is_program_out() const { return kind_ == Kind::DestinationProgramOut; }
  // The site id of a Source feed, the station id of a program-out feed, else "".
  const std::string& id() const { return id_; }

  bool operator==(const FeedSource&) const = default;

 private:
  FeedSource(Kind k, std::string id) : kind_(k), id_(std::move(id)) {}
  Kind kind_ = Kind::None;
  std::string id_;
};

// A named set of routes and return routes applied in one step.
struct Preset {
  std::string id;
  std::string name;
  std::vector<std::pair<std::string, DestinationId>> actions;
  std::vector<std::pair<std::string, FeedSource>> return_actions;

  bool operator==(const Preset&) const = default;
};

// A remote site. Members in the order they are written.
struct Source {
  std::string id;
  std::string name;
  std::uint32_t index = 0;
  LinkStatus status = LinkStatus::Offline;
  Protocol protocol = Protocol::Srt;
  std::optional<std::uint32_t> srt_latency_ms;
  std::optional<std::string> srt_passphrase;
  RelayTraffic ingest_traffic;
  RelayTraffic return_traffic;
  EndpointDiagnosticsEntry ingest_diagnostics;
  EndpointDiagnosticsEntry return_diagnostics;
  std::optional<SrtSocketStatsEntry> ingest_srt_stats;
  std::optional<SrtSocketStatsEntry> return_srt_stats;
  std::optional<std::string> ndi_source_name;
  std::optional<std::string> peplink_device_sn;
  // Run-time: the return feed sends the slate now.
  bool return_slate = false;

  bool operator==(const Source&) const = default;
};

inline constexpr std::uint32_t kDefaultSrtLatencyMs = 120;
inline constexpr std::uint16_t kDefaultProgramOutPort = 14000;
inline constexpr std::uint32_t kDefaultNdiWidth = 1920;
inline constexpr std::uint32_t kDefaultNdiHeight = 1080;

// A station. Members in the order they are written.
struct Destination {
  std::string id;
  std::string name;
  std::uint32_t index = 0;
  Ipv4 host;
  std::optional<std::uint16_t> slot_base_port;
  std::optional<std::uint16_t> program_out_port_override;
  std::vector<LinkStatus> slot_status{LinkStatus::Offline, LinkStatus::Offline, LinkStatus::Offline};
  bool program_out_connected = false;
  Protocol protocol = Protocol::Srt;
  std::optional<std::uint16_t> dest_port;
  FeedSource source;
  std::optional<std::string> dest_path;
  std::optional<std::uint32_t> srt_latency_ms;
  std::optional<std::string> srt_passphrase;
  std::vector<RelayTraffic> slot_traffic{3};
  RelayTraffic program_out_traffic;
  RelayTraffic dest_traffic;
  std::vector<EndpointDiagnosticsEntry> slot_diagnostics{3};
  EndpointDiagnosticsEntry program_out_diagnostics;
  std::vector<std::optional<SrtSocketStatsEntry>> slot_srt_stats{3};
  std::optional<SrtSocketStatsEntry> program_out_srt_stats;
  std::optional<std::string> ndi_output_name;
  std::optional<std::uint32_t> ndi_output_width;
  std::optional<std::uint32_t> ndi_output_height;
  // Run-time: each slot's push sends the slate now (slot 1 first).
  std::vector<bool> slot_slate{false, false, false};
  // Run-time: the feed the single output carries now, which after its route
  // was cleared may still be the old one; None when it carries none.
  FeedSource dest_feed;
  // Run-time: the single output's failures and sending spells.
  EndpointDiagnosticsEntry dest_diagnostics;

  // Port of slot k (1 to 3): slot_base_port + k - 1, else
  // 12000 + 10 * index + k; both taken modulo 65536.
  std::uint16_t slot_port(std::uint32_t k) const;
  // program_out_port_override, else 14000.
  std::uint16_t program_out_port() const;
  // The RTMP output path: dest_path, else "live/{id}".
  std::string output_path() const;
  // The NDI sender name: ndi_output_name, else the id.
  std::string ndi_sender_name() const;
  std::uint32_t ndi_width() const { return ndi_output_width.value_or(kDefaultNdiWidth); }
  std::uint32_t ndi_height() const { return ndi_output_height.value_or(kDefaultNdiHeight); }

  bool operator==(const Destination&) const = default;
};

// The whole configuration.
struct MatrixState {
  std::map<std::string, Source> remote_sites;
  std::vector<Destination> stations;
  std::map<DestinationId, FeedSource> routes;
  std::map<std::string, FeedSource> return_routes;
  std::map<std::string, Preset> presets;
  std::optional<Ipv4> gateway_addr;

  bool operator==(const MatrixState&) const = default;
};

// The error of every configuration operation and of the file.
struct ConfigError {
  enum class Kind {
    NoFreeIndex,
    NoFreeStationIndex,
    SiteNotFound,
    DestinationNotFound,
    StationNotFound,
    DuplicateSourceOnStation,
    RoutingCycle,
    PortConflict,
    Io,
    Json,
  };

  Kind kind = Kind::Io;
  // SiteNotFound, DestinationNotFound, StationNotFound: the identifier.
  // DuplicateSourceOnStation, PortConflict: the station id.
  // RoutingCycle: the receiving station's id.
  std::string id;
  // RoutingCycle: the station whose program output would be routed.
  std::string source_station_id;
  // PortConflict: the conflicting port.
  std::uint16_t port = 0;
  // Io: the system's error text. Json: the reader's or writer's message.
  std::string detail;

  static ConfigError site_not_found(std::string id) { return {Kind::SiteNotFound, std::move(id), {}, 0, {}}; }
  static ConfigError destination_not_found(std::string id) {
    return {Kind::DestinationNotFound, std::move(id), {}, 0, {}};
  }
  static ConfigError station_not_found(std::string id) { return {Kind::StationNotFound, std::move(id), {}, 0, {}}; }
  static ConfigError duplicate_source(std::string station_id) {
    return {Kind::DuplicateSourceOnStation, std::move(station_id), {}, 0, {}};
  }
  static ConfigError routing_cycle(std::string station_id, std::string source_station_id) {
    return {Kind::RoutingCycle, std::move(station_id), std::move(source_station_id), 0, {}};
  }
  static ConfigError port_conflict(std::uint16_t port, std::string station_id) {
    return {Kind::PortConflict, std::move(station_id), {}, port, {}};
  }
  static ConfigError io(std::string text) { return {Kind::Io, {}, {}, 0, std::move(text)}; }
  static ConfigError json(std::string text) { return {Kind::Json, {}, {}, 0, std::move(text)}; }

  // The text users see.
  std::string display() const;
  // The variant and its fields, for the fatal start-up message.
  std::string debug() const;

  bool operator==(const ConfigError&) const = default;
};

}  // namespace vantorelle
