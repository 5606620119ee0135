#pragma once
// The JSON forms of the values the records are made of, beside the records'
// own tables (model.hpp, stats_records.hpp): times, IPv4 addresses, a
// FeedSource, and a slot as the name of its routes member. With these,
// `json::decode<T>(text)` reads and `json_text(value)` writes every
// configuration record, and json::TypeScriptModule types it for the
// dashboard.
//
// Writing: times as UTC text ending in "Z", addresses as dotted-decimal
// text. A FeedSource is "None" or {"RemoteSite":{"site_id":..}} /
// {"StationProgramOut":{"station_id":..}}.
//
// Reading, on top of the strict reader's rules:
//  - a time is any RFC 3339 date-time; its offset is applied to give UTC;
//  - an IPv4 address is dotted decimal, four parts 0 to 255 without leading
//    zeros; anything else is "invalid IPv4 address syntax";
//  - a FeedSource that names a site or station must be the object form with
//    exactly one member;
//  - a routes name that is no slot text fails with
//    "invalid destination id '{}'".

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json_reader.hpp"
#include "common/json_typescript.hpp"
#include "common/json_writer.hpp"
#include "common/stats_records.hpp"
#include "config/model.hpp"

namespace vantorelle {

// Strict dotted-decimal IPv4: exactly four decimal parts 0 to 255, no
// leading zeros in a part of two or more digits, nothing around them.
std::optional<Ipv4> parse_ipv4(std::string_view text);

}  // namespace vantorelle

namespace vantorelle::json {

template <>
struct KeyText<DestinationId> {
  static std::string text(const DestinationId& id) { return destination_id_display(id); }
  static Expected<DestinationId, std::string> parse(std::string_view text) { return parse_destination_key(text); }
};

// The variants of a FeedSource as JSON names them, in declared order, with
// the member of the inner object that holds the id (None has none).
struct FeedVariant {
  std::string_view name;
  FeedSource::Kind kind;
  std::string_view id_member;
};
inline constexpr std::array<FeedVariant, 3> kFeedVariants{{
    {"StationProgramOut", FeedSource::Kind::DestinationProgramOut, "station_id"},
    {"RemoteSite", FeedSource::Kind::Source, "site_id"},
    {"None", FeedSource::Kind::None, {}},
}};

#define VANTORELLE_JSON_VALUE_FORM(T)                  \
  template <>                                          \
  struct Decoder<T> {                                  \
    static void decode(Reader& r, T& value);           \
  };                                                   \
  template <>                                          \
  struct Encoder<T> {                                  \
    static void encode(JsonWriter& w, const T& value); \
  };
VANTORELLE_JSON_VALUE_FORM(UtcTime)
VANTORELLE_JSON_VALUE_FORM(Ipv4)
VANTORELLE_JSON_VALUE_FORM(FeedSource)
#undef VANTORELLE_JSON_VALUE_FORM

template <>
struct TypeScript<UtcTime> {
  static std::string type(TypeScriptModule&) { return "string"; }
};

template <>
struct TypeScript<Ipv4> {
  static std::string type(TypeScriptModule&) { return "string"; }
};

template <>
struct TypeScript<FeedSource> {
  static std::string type(TypeScriptModule& m) {
    if (m.begin("FeedSource", TsForm::Written)) {
      std::string variants;
      for (const FeedVariant& v : kFeedVariants) {
        if (!variants.empty()) variants += " | ";
        variants += v.id_member.empty() ? "'" + std::string(v.name) + "'"
                                        : "{ " + std::string(v.name) + ": { " + std::string(v.id_member) +
                                              ": string } }";
      }
      m.add("export type FeedSource = " + variants + ";\n");
    }
    return "FeedSource";
  }
};

}  // namespace vantorelle::json
