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
#include "common/json_record.hpp"
#include "common/stats_records.hpp"

namespace vantorelle {

using Ipv4 = boost::asio::ip::address_v4;

// Each record below is its table of members (common/json_record.hpp), in the
// order they are written: the table declares the struct and is what reads,
// writes and types it for the dashboard.

// The state of a site's ingest or of a station slot.
#define VANTORELLE_LINK_STATUS_VARIANTS(X) X(Offline) X(Standby) X(Live)
enum class LinkStatus { VANTORELLE_LINK_STATUS_VARIANTS(VANTORELLE_DECLARE_VARIANT) };
VANTORELLE_DESCRIBE_ENUM(LinkStatus, VANTORELLE_LINK_STATUS_VARIANTS)

// The transport of a site or a station; Srt when absent.
#define VANTORELLE_PROTOCOL_VARIANTS(X) X(Srt) X(UdpMpegTs) X(Rtmp) X(Rist) X(Ndi)
enum class Protocol { VANTORELLE_PROTOCOL_VARIANTS(VANTORELLE_DECLARE_VARIANT) };
VANTORELLE_DESCRIBE_ENUM(Protocol, VANTORELLE_PROTOCOL_VARIANTS)

// One slot of one station. Text form: "{station_id}:{slot}".
#define VANTORELLE_DESTINATION_ID_MEMBERS(X) \
  X(station_id, std::string, Required)      \
  X(slot, std::uint32_t, Required, 0)

struct DestinationId {
  VANTORELLE_DESTINATION_ID_MEMBERS(VANTORELLE_DECLARE_MEMBER)

  auto operator<=>(const DestinationId&) const = default;
  bool operator==(const DestinationId&) const = default;
};
VANTORELLE_DESCRIBE(DestinationId, VANTORELLE_DESTINATION_ID_MEMBERS)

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

// Route the site's feed into that slot.
using PresetAction = std::pair<std::string, DestinationId>;
// Make the feed that site's return feed.
using PresetReturnAction = std::pair<std::string, FeedSource>;

// A named set of routes and return routes applied in one step.
#define VANTORELLE_PRESET_MEMBERS(X)                        \
  X(id, std::string, Required)                              \
  X(name, std::string, Required)                            \
  X(actions, std::vector<PresetAction>, Required)           \
  X(return_actions, std::vector<PresetReturnAction>, Optional)

struct Preset {
  VANTORELLE_PRESET_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const Preset&) const = default;
};
VANTORELLE_DESCRIBE(Preset, VANTORELLE_PRESET_MEMBERS)

// A remote site. Run-time members mirror the relay tables in a state
// snapshot and are saved as the record holds them.
#define VANTORELLE_SOURCE_MEMBERS(X)                                    \
  X(id, std::string, Required)                                          \
  X(name, std::string, Required)                                        \
  X(index, std::uint32_t, Required, 0)                                  \
  /* Run-time: Offline, or connected and Live when a slot routes it. */ \
  X(status, LinkStatus, Required, LinkStatus::Offline)                  \
  X(protocol, Protocol, Optional, Protocol::Srt)                        \
  X(srt_latency_ms, std::optional<std::uint32_t>, Optional)             \
  X(srt_passphrase, std::optional<std::string>, Optional)               \
  X(ingest_traffic, RelayTraffic, Optional)                             \
  X(return_traffic, RelayTraffic, Optional)                             \
  X(ingest_diagnostics, EndpointDiagnosticsEntry, Optional)             \
  X(return_diagnostics, EndpointDiagnosticsEntry, Optional)             \
  X(ingest_srt_stats, std::optional<SrtSocketStatsEntry>, Optional)     \
  X(return_srt_stats, std::optional<SrtSocketStatsEntry>, Optional)     \
  X(ndi_source_name, std::optional<std::string>, Optional)              \
  /* Run-time: the Peplink device the site-to-device links name. */     \
  X(peplink_device_sn, std::optional<std::string>, Optional)            \
  /* Run-time: the return feed sends the slate now. */                  \
  X(return_slate, bool, Optional, false)

struct Source {
  VANTORELLE_SOURCE_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const Source&) const = default;
};
VANTORELLE_DESCRIBE(Source, VANTORELLE_SOURCE_MEMBERS)

inline constexpr std::uint32_t kDefaultSrtLatencyMs = 120;
inline constexpr std::uint16_t kDefaultProgramOutPort = 14000;
inline constexpr std::uint32_t kDefaultNdiWidth = 1920;
inline constexpr std::uint32_t kDefaultNdiHeight = 1080;

// A station. The slot lists hold slot 1 first; run-time members as for a
// site.
#define VANTORELLE_DESTINATION_MEMBERS(X)                                                                       \
  X(id, std::string, Required)                                                                                  \
  X(name, std::string, Required)                                                                                \
  X(index, std::uint32_t, Required, 0)                                                                          \
  X(host, Ipv4, Required)                                                                                       \
  X(slot_base_port, std::optional<std::uint16_t>, Optional)                                                     \
  X(program_out_port_override, std::optional<std::uint16_t>, Optional)                                          \
  X(slot_status, std::vector<LinkStatus>, Optional, LinkStatus::Offline, LinkStatus::Offline, LinkStatus::Offline) \
  X(program_out_connected, bool, Optional, false)                                                               \
  X(protocol, Protocol, Optional, Protocol::Srt)                                                                \
  X(dest_port, std::optional<std::uint16_t>, Optional)                                                          \
  X(source, FeedSource, Optional)                                                                               \
  X(dest_path, std::optional<std::string>, Optional)                                                            \
  X(srt_latency_ms, std::optional<std::uint32_t>, Optional)                                                     \
  X(srt_passphrase, std::optional<std::string>, Optional)                                                       \
  X(slot_traffic, std::vector<RelayTraffic>, Optional, 3)                                                       \
  X(program_out_traffic, RelayTraffic, Optional)                                                                \
  X(dest_traffic, RelayTraffic, Optional)                                                                       \
  X(slot_diagnostics, std::vector<EndpointDiagnosticsEntry>, Optional, 3)                                       \
  X(program_out_diagnostics, EndpointDiagnosticsEntry, Optional)                                                \
  X(slot_srt_stats, std::vector<std::optional<SrtSocketStatsEntry>>, Optional, 3)                               \
  X(program_out_srt_stats, std::optional<SrtSocketStatsEntry>, Optional)                                        \
  X(ndi_output_name, std::optional<std::string>, Optional)                                                      \
  X(ndi_output_width, std::optional<std::uint32_t>, Optional)                                                   \
  X(ndi_output_height, std::optional<std::uint32_t>, Optional)                                                  \
  /* Run-time: each slot's push sends the slate now. */                                                         \
  X(slot_slate, std::vector<bool>, Optional, false, false, false)                                               \
  /* Run-time: the feed the single output carries now, which after its route */                                \
  /* was cleared may still be the old one; None when it carries none. */                                        \
  X(dest_feed, FeedSource, Optional)                                                                            \
  /* Run-time: the single output's failures and sending spells. */                                              \
  X(dest_diagnostics, EndpointDiagnosticsEntry, Optional)

struct Destination {
  VANTORELLE_DESTINATION_MEMBERS(VANTORELLE_DECLARE_MEMBER)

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
VANTORELLE_DESCRIBE(Destination, VANTORELLE_DESTINATION_MEMBERS)

using SiteMap = std::map<std::string, Source>;
using RouteMap = std::map<DestinationId, FeedSource>;
using FeedMap = std::map<std::string, FeedSource>;
using PresetMap = std::map<std::string, Preset>;

// The whole configuration. "salvos" is an older name of "presets".
#define VANTORELLE_MATRIX_STATE_MEMBERS(X)              \
  X(remote_sites, SiteMap, Optional)                    \
  X(stations, std::vector<Destination>, Optional)       \
  X(routes, RouteMap, Optional)                         \
  X(return_routes, FeedMap, Optional)                   \
  X(presets, PresetMap, Optional.or_named("salvos"))    \
  X(gateway_addr, std::optional<Ipv4>, Optional)

struct MatrixState {
  VANTORELLE_MATRIX_STATE_MEMBERS(VANTORELLE_DECLARE_MEMBER)
  bool operator==(const MatrixState&) const = default;
};
VANTORELLE_DESCRIBE(MatrixState, VANTORELLE_MATRIX_STATE_MEMBERS)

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
