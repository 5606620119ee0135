#pragma once
// The JSON forms of the configuration and statistics records, as written to
// app_config.json and sent to browsers, and as read back from the file and
// from request bodies.
//
// Writing: json_text(record) gives the text of an object with every member
// in the record's declared order, an unset optional member as null,
// times as UTC text ending in "Z", addresses as dotted-decimal text,
// enumerations as their variant names. A FeedSource is "None" or
// {"RemoteSite":{"site_id":..}} / {"StationProgramOut":{"station_id":..}}.
// It is written straight into the text; `nlohmann::ordered_json j = record;`
// gives the same as a document, for replies built as documents.
//
// Reading: json::Decoder<T> for each record, so `json::decode<T>(text)`
// reads a whole document and the records nest inside others (request
// bodies included) by the strict reader's rules. On top of those rules:
//  - a time is any RFC 3339 date-time; its offset is applied to give UTC;
//  - an IPv4 address is dotted decimal, four parts 0 to 255 without leading
//    zeros; anything else is "invalid IPv4 address syntax";
//  - a FeedSource that names a site or station must be the object form with
//    exactly one member; in MatrixState, "salvos" is another name of
//    "presets", and a name given twice inside one of the four maps keeps the
//    later value; a routes name that is no slot text fails with
//    "invalid destination id '{}'".

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "common/json_reader.hpp"
#include "config/model.hpp"
#include "common/stats_records.hpp"

namespace vantorelle {

// Strict dotted-decimal IPv4: exactly four decimal parts 0 to 255, no
// leading zeros in a part of two or more digits, nothing around them.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// The text, compact (indent < 0) or indented as nlohmann's dump indents it;
// fails with the reason when a string is not well-formed UTF-8.
Expected<std::string, std::string> json_text(const MatrixState& state, int indent = -1);
Expected<std::string, std::string> json_text(const Source& site);
Expected<std::string, std::string> json_text(const Destination& station);

// These throw std::invalid_argument where json_text fails.
void to_json(nlohmann::ordered_json& j, const RelayTraffic& v);
void to_json(nlohmann::ordered_json& j, const SrtSocketStatsEntry& v);
void to_json(nlohmann::ordered_json& j, const EndpointDiagnosticsEntry& v);
void to_json(nlohmann::ordered_json& j, LinkStatus v);
void to_json(nlohmann::ordered_json& j, Protocol v);
void to_json(nlohmann::ordered_json& j, const DestinationId& v);
void to_json(nlohmann::ordered_json& j, const FeedSource& v);
void to_json(nlohmann::ordered_json& j, const Preset& v);
void to_json(nlohmann::ordered_json& j, const Source& v);
void to_json(nlohmann::ordered_json& j, const Destination& v);
void to_json(nlohmann::ordered_json& j, const MatrixState& v);

}  // namespace vantorelle

namespace vantorelle::json {

#define VANTORELLE_JSON_DECODER(type)           \
  template <>                                   \
  struct Decoder<type> {                        \
    static void decode(Reader& r, type& value); \
  };
VANTORELLE_JSON_DECODER(UtcTime)
VANTORELLE_JSON_DECODER(Ipv4)
VANTORELLE_JSON_DECODER(RelayTraffic)
VANTORELLE_JSON_DECODER(SrtSocketStatsEntry)
VANTORELLE_JSON_DECODER(EndpointDiagnosticsEntry)
VANTORELLE_JSON_DECODER(LinkStatus)
VANTORELLE_JSON_DECODER(Protocol)
VANTORELLE_JSON_DECODER(DestinationId)
VANTORELLE_JSON_DECODER(FeedSource)
VANTORELLE_JSON_DECODER(Preset)
VANTORELLE_JSON_DECODER(Source)
VANTORELLE_JSON_DECODER(Destination)
VANTORELLE_JSON_DECODER(MatrixState)
#undef VANTORELLE_JSON_DECODER

}  // namespace vantorelle::json
