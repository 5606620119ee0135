/*
 * Tests the JSON forms of the configuration records: how json::decode reads Source, Destination,
 * Preset, FeedSource and the stats records, and how converting them to ordered_json writes them.
 * Reading fills absent optional members with defaults and drops unknown keys, and writing emits
 * every member in a fixed order. A refusal carries the path to the offending member and the line
 * and column where reading stopped. Dotted-decimal IPv4 text and "station:slot" destination keys
 * are checked at the end.
 */
#include "config/json_forms.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorelle {
namespace {

// A body that nests a feed, as routing requests do.
struct RouteLike {
  std::string station_id;
  FeedSource source;
};

}  // namespace
}  // namespace vantorelle

// Registers a decoder for RouteLike by describing its members to a Record, which is built once in
// a function-local static; both members are required, and the test at the end also reads the
// record from a positional array.
template <>
struct vantorelle::json::Decoder<vantorelle::RouteLike> {
  static void decode(Reader& r, RouteLike& v) {
    static const Record<RouteLike> record = Record<RouteLike>("RouteLike")
                                                .required("station_id", &RouteLike::station_id)
                                                .required("source", &RouteLike::source);
    record.decode(r, v);
  }
};

namespace vantorelle {
namespace {

using nlohmann::ordered_json;

// Writes through ordered_json so members keep the order the encoder adds them, which gives exact
// strings to compare.
template <class T>
std::string compact(const T& v) {
  return ordered_json(v).dump();
}

// Returns the refusal's path-prefixed message, or "(accepted)" so that an unexpected success shows
// up as a mismatch with the expected text.
template <class T>
std::string refusal(std::string_view text) {
  auto r = json::decode<T>(text);
  if (r) return "(accepted)";
  return r.error().text_with_path();
}

// Written forms of an empty traffic record and an empty diagnostics record, reused to build the
// longer expected strings.
constexpr const char* kEmptyTraffic = R"({"bytes_total":0,"packets_total":0,"connected_since":null})";
constexpr const char* kEmptyDiagnostics =
    R"({"reconnect_count":0,"last_connected":null,"last_disconnected":null,"last_error":null,"last_error_at":null})";

TEST(SourceFormTest, AMinimalSiteReadsWithDefaultsAndIsWrittenWhole) {
  // Only the four required members are given; protocol defaults to Srt, optional members to null
  // and the nested records to their empty forms.
  auto site = json::decode<Source>(R"({"id":"site-1","name":"North","index":1,"status":"Offline"})");
  ASSERT_TRUE(site) << site.error().text();
  const std::string t = kEmptyTraffic, d = kEmptyDiagnostics;
  EXPECT_EQ(compact(*site), R"({"id":"site-1","name":"North","index":1,"status":"Offline","protocol":"Srt",)"
                            R"("srt_latency_ms":null,"srt_passphrase":null,"ingest_traffic":)" +
                                t + R"(,"return_traffic":)" + t + R"(,"ingest_diagnostics":)" + d +
                                R"(,"return_diagnostics":)" + d +
                                R"(,"ingest_srt_stats":null,"return_srt_stats":null,)"
                                R"("ndi_source_name":null,"peplink_device_sn":null,"return_slate":false})");
}

TEST(DestinationFormTest, AMinimalStationReadsAsSrtWithThreeSlotsAndIsWrittenWhole) {
  auto station = json::decode<Destination>(R"({"id":"vmix-1","name":"Main","index":2,"host":"10.0.0.20"})");
  ASSERT_TRUE(station) << station.error().text();
  EXPECT_EQ(station->protocol, Protocol::Srt);
  // Index 2 gives slot 1 the default port 12021, ten above index 1's 12011, while program out
  // defaults to 14000 whatever the index.
  EXPECT_EQ(station->slot_port(1), 12021);
  EXPECT_EQ(station->program_out_port(), 14000);
  EXPECT_TRUE(station->source.is_none());
  const std::string t = kEmptyTraffic, d = kEmptyDiagnostics;
  // The slot lists are written with three entries each even though the input gave none.
  EXPECT_EQ(compact(*station),
            R"({"id":"vmix-1","name":"Main","index":2,"host":"10.0.0.20","slot_base_port":null,)"
            R"("program_out_port_override":null,"slot_status":["Offline","Offline","Offline"],)"
            R"("program_out_connected":false,"protocol":"Srt","dest_port":null,"source":"None","dest_path":null,)"
            R"("srt_latency_ms":null,"srt_passphrase":null,"slot_traffic":[)" +
                t + "," + t + "," + t + R"(],"program_out_traffic":)" + t + R"(,"dest_traffic":)" + t +
                R"(,"slot_diagnostics":[)" + d + "," + d + "," + d + R"(],"program_out_diagnostics":)" + d +
                R"(,"slot_srt_stats":[null,null,null],"program_out_srt_stats":null,)"
                R"("ndi_output_name":null,"ndi_output_width":null,"ndi_output_height":null,)"
                R"("slot_slate":[false,false,false],"dest_feed":"None","dest_diagnostics":)" +
                d + "}");
}

TEST(RecordFormTest, EveryMemberSurvivesARoundTrip) {
  Destination d;
  d.id = "vmix-4";
  // Escaped quotes and non-ASCII UTF-8 bytes in the name check that escaping survives the round
  // trip.
  d.name = "Stream \"B\" \xC3\xA9";
  d.index = 4;
  d.host = Ipv4({192, 168, 0, 4});
  // Extremes are chosen to check range and precision together: the u16 maximum here, zero below,
  // the u32 maximum at 712, the u64 maximum at 716, and times at millisecond down to nanosecond
  // precision.
  d.slot_base_port = 65535;
  d.program_out_port_override = 0;
  d.slot_status = {LinkStatus::Live, LinkStatus::Standby};  // lists keep their length
  d.program_out_connected = true;
  d.protocol = Protocol::Rist;
  d.dest_port = 7000;
  d.source = FeedSource::program_out("vmix-1");
  d.dest_path = "";
  d.srt_latency_ms = 4294967295u;
  d.srt_passphrase = "p";
  d.slot_traffic = {RelayTraffic{1, 2, UtcTime(std::chrono::milliseconds(1'700'000'000'123))}};
  d.slot_diagnostics = {};
  d.slot_srt_stats = {std::nullopt, SrtSocketStatsEntry{18446744073709551615u, 2, 3}};
  d.program_out_diagnostics = {5, UtcTime(std::chrono::seconds(1)), UtcTime(std::chrono::nanoseconds(2)),
                               "refused", UtcTime(std::chrono::microseconds(3))};
  d.ndi_output_name = "NDI";
  d.ndi_output_width = 1280;
  d.ndi_output_height = 720;

  auto back = json::decode<Destination>(compact(d));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);

  Source s;
  s.id = "site-9";
  s.index = 9;
  s.status = LinkStatus::Standby;
  s.protocol = Protocol::Ndi;
  s.ingest_srt_stats = SrtSocketStatsEntry{1, 2, 3};
  s.ndi_source_name = "PC (Cam 1)";
  s.peplink_device_sn = "1111-2222-3333";
  auto site = json::decode<Source>(compact(s));
  ASSERT_TRUE(site) << site.error().text();
  EXPECT_EQ(*site, s);
}

TEST(RecordFormTest, RefusalsOfSitesAndStations) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  } cases[] = {
      {refusal<Source>, R"({"id":"site-1","name":"A","index":1})", "missing field `status` at line 1 column 36"},
      {refusal<Source>, R"({"name":"A","index":1})", "missing field `id` at line 1 column 22"},
      {refusal<Source>, R"({"id":"s","name":"A","index":1,"status":"Offline","protocol":null})",
       "protocol: invalid type: null, expected enum Protocol at line 1 column 65"},
      {refusal<Source>, R"({"id":"s","name":"A","index":1,"status":"Offline","protocol":"SRT"})",
       "protocol: unknown variant `SRT`, expected one of `Srt`, `UdpMpegTs`, `Rtmp`, `Rist`, `Ndi` at line 1 column 66"},
      {refusal<Source>, R"({"id":"s","name":"A","index":1,"status":"Gone"})",
       "status: unknown variant `Gone`, expected one of `Offline`, `Standby`, `Live` at line 1 column 46"},
      {refusal<Source>, R"({"id":"s","name":"A","index":-1,"status":"Live"})",
       "index: invalid value: integer `-1`, expected u32 at line 1 column 31"},
      {refusal<Source>, R"({"id":"s","name":"A","index":1,"status":"Live","id":"s"})",
       "duplicate field `id` at line 1 column 51"},
      {refusal<Source>, R"({"id":"s","name":"A","index":1,"status":"Live","ingest_traffic":{"bytes_total":0}})",
       "ingest_traffic: missing field `packets_total` at line 1 column 81"},
      {refusal<Source>, R"({"id":"s","name":"A","index":1,"status":"Live","ingest_traffic":null})",
       "ingest_traffic: invalid type: null, expected struct RelayTraffic at line 1 column 68"},
      {refusal<Destination>, R"({"id":"v","name":"A","index":1})", "missing field `host` at line 1 column 31"},
      {refusal<Destination>, R"({"id":"v","name":"A","index":1,"host":"vmix.local"})",
       "host: invalid IPv4 address syntax at line 1 column 50"},
      {refusal<Destination>, R"({"id":"v","name":"A","index":1,"host":"10.0.0.256"})",
       "host: invalid IPv4 address syntax at line 1 column 50"},
      {refusal<Destination>, R"({"id":"v","name":"A","index":1,"host":"::1"})",
       "host: invalid IPv4 address syntax at line 1 column 43"},
      {refusal<Destination>, R"({"id":"v","name":"A","index":1,"host":167772161})",
       "host: invalid type: integer `167772161`, expected IPv4 address at line 1 column 47"},
      {refusal<Destination>, R"({"id":"v","name":"A","index":1,"host":"10.0.0.1","slot_base_port":65536})",
       "slot_base_port: invalid value: integer `65536`, expected u16 at line 1 column 71"},
      {refusal<Destination>, R"({"id":"v","name":"A","index":1,"host":"10.0.0.1","slot_base_port":-1})",
       "slot_base_port: invalid value: integer `-1`, expected u16 at line 1 column 68"},
      {refusal<Destination>, R"({"id":"v","name":"A","index":1,"host":"10.0.0.1","slot_status":["Live",null]})",
       "slot_status[1]: invalid type: null, expected enum LinkStatus at line 1 column 75"},
      {refusal<Destination>, R"({"id":"v","name":"A","index":1,"host":"10.0.0.1","slot_srt_stats":[null,{"rtt_ms":1}]})",
       "slot_srt_stats[1]: missing field `loss_packets` at line 1 column 84"},
      {refusal<Destination>, R"({"id":"v","name":"A","index":1,"host":"10.0.0.1","program_out_connected":null})",
       "program_out_connected: invalid type: null, expected a boolean at line 1 column 77"},
  };
  // Each case is 36 or so characters of one line. In the first case a missing member is reported
  // at the closing brace, column 36, because it is found missing only when the object ends.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(RecordFormTest, NullIsUnsetOnlyForOptionalMembersAndUnknownMembersAreDropped) {
  // The unknown "colour" member with its nested null and the wrong-case "Protocol" key are both
  // skipped, while the null passphrase reads as unset.
  auto station = json::decode<Destination>(
      R"({"id":"v","name":"A","index":1,"host":"10.0.0.1","srt_passphrase":null,"slot_base_port":65535,)"
      R"("slot_status":["Live","Standby"],"colour":{"deep":[1,2,{"x":null}]},"Protocol":"Rtmp"})");
  ASSERT_TRUE(station) << station.error().text();
  EXPECT_FALSE(station->srt_passphrase.has_value());
  EXPECT_EQ(station->slot_base_port, 65535);
  EXPECT_EQ(station->protocol, Protocol::Srt);  // "Protocol" is not "protocol"
  const std::string written = compact(*station);
  // A two-entry status list is written back with two entries; it is not padded to three.
  EXPECT_NE(written.find(R"("slot_status":["Live","Standby"],)"), std::string::npos);
  EXPECT_EQ(written.find("colour"), std::string::npos);
  EXPECT_EQ(written.find("Protocol"), std::string::npos);
}

TEST(StatsFormTest, EmptyRecordsAndTimes) {
  EXPECT_EQ(compact(RelayTraffic{}), kEmptyTraffic);
  EXPECT_EQ(compact(EndpointDiagnosticsEntry{}), kEmptyDiagnostics);
  EXPECT_EQ(compact(SrtSocketStatsEntry{7, 8, 9}), R"({"rtt_ms":7,"loss_packets":8,"retransmit_packets":9})");

  // An offset is applied to give UTC, and the time is written back with Z.
  auto traffic = json::decode<RelayTraffic>(
      R"({"bytes_total":5,"packets_total":1,"connected_since":"2024-03-01T13:30:00.5+01:30"})");
  ASSERT_TRUE(traffic) << traffic.error().text();
  // The +01:30 offset is subtracted, so 13:30 becomes 12:00, and the half second is written as
  // .500.
  EXPECT_EQ(compact(*traffic), R"({"bytes_total":5,"packets_total":1,"connected_since":"2024-03-01T12:00:00.500Z"})");

  // A missing time reads as unset, while the two counters are required.
  auto absent = json::decode<RelayTraffic>(R"({"bytes_total":0,"packets_total":0})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->connected_since.has_value());

  EXPECT_EQ(refusal<RelayTraffic>(R"({"bytes_total":0})"), "missing field `packets_total` at line 1 column 17");
  EXPECT_EQ(refusal<RelayTraffic>(R"({"bytes_total":0,"packets_total":0,"connected_since":"yesterday"})"),
            "connected_since: invalid value: string \"yesterday\", expected an RFC 3339 date-time "
            "at line 1 column 64");
  // 4294967296 is one more than the u32 maximum.
  EXPECT_EQ(refusal<EndpointDiagnosticsEntry>(R"({"reconnect_count":4294967296})"),
            "reconnect_count: invalid value: integer `4294967296`, expected u32 at line 1 column 29");
}

// A none feed may be written as a bare string or as a single key with a null value, and a site
// variant ignores extra members and accepts an empty id.
TEST(FeedSourceFormTest, AcceptedForms) {
  struct Case {
    const char* text;
    FeedSource expected;
  } cases[] = {
      {R"("None")", FeedSource::none()},
      {R"({"None":null})", FeedSource::none()},
      {R"({"RemoteSite":{"site_id":"site-1"}})", FeedSource::source("site-1")},
      {R"({"RemoteSite":{"extra":[1],"site_id":""}})", FeedSource::source("")},
      {R"({"StationProgramOut":{"station_id":"vmix-2"}})", FeedSource::program_out("vmix-2")},
  };
  for (const auto& c : cases) {
    auto r = json::decode<FeedSource>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // Writing always uses the short string form for none.
  EXPECT_EQ(compact(FeedSource::none()), R"("None")");
  EXPECT_EQ(compact(FeedSource::source("site-1")), R"({"RemoteSite":{"site_id":"site-1"}})");
  EXPECT_EQ(compact(FeedSource::program_out("vmix-2")), R"({"StationProgramOut":{"station_id":"vmix-2"}})");
}

// A variant must be either a bare string for none or an object with exactly one key; names are
// matched with case, a site variant cannot appear as a bare string, and null alone is refused.
TEST(FeedSourceFormTest, RefusedForms) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"("RemoteSite")", "invalid type: unit variant, expected struct variant at line 1 column 12"},
      {R"("none")",
       "unknown variant `none`, expected one of `StationProgramOut`, `RemoteSite`, `None` at line 1 column 6"},
      {R"({"Elsewhere":{}})",
       "unknown variant `Elsewhere`, expected one of `StationProgramOut`, `RemoteSite`, `None` at line 1 column 12"},
      {R"({"RemoteSite":{"site_id":"a"},"None":null})", "expected a map with a single key at line 1 column 36"},
      {R"({})", "expected a map with a single key at line 1 column 2"},
      {R"({"RemoteSite":{}})", "RemoteSite: missing field `site_id` at line 1 column 16"},
      {R"({"RemoteSite":{"station_id":"v"}})", "RemoteSite: missing field `site_id` at line 1 column 32"},
      {R"({"RemoteSite":{"site_id":7}})",
       "RemoteSite.site_id: invalid type: integer `7`, expected a string at line 1 column 26"},
      {R"({"None":"None"})", "None: invalid type: string \"None\", expected unit variant at line 1 column 14"},
      {R"(null)", "invalid type: null, expected enum FeedSource at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<FeedSource>(c.text), c.error) << c.text;
}

TEST(FeedSourceFormTest, ANestedFeedIsReportedUnderItsVariantName) {
  // Paths nest through the variant name, so the bad member in this body is reported as source,
  // then RemoteSite, then site_id.
  EXPECT_EQ(refusal<RouteLike>(R"({"station_id":"vmix-1","source":{"RemoteSite":{"site_id":null}}})"),
            "source.RemoteSite.site_id: invalid type: null, expected a string at line 1 column 61");
  EXPECT_EQ(refusal<RouteLike>(R"(["vmix-1"])"),
            "invalid length 1, expected struct RouteLike with 2 elements at line 1 column 10");
  // Records and struct variants may also be given as positional arrays, but only with every
  // element present.
  auto positional = json::decode<RouteLike>(R"(["vmix-1",{"StationProgramOut":["vmix-2"]}])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->source, FeedSource::program_out("vmix-2"));
}

TEST(PresetFormTest, ReturnActionsMayBeAbsentButPairsHoldTwoElements) {
  // return_actions may be left out and is then written back as an empty list.
  auto preset = json::decode<Preset>(
      R"({"id":"p1","name":"Show","actions":[["site-1",{"station_id":"vmix-1","slot":2}]]})");
  ASSERT_TRUE(preset) << preset.error().text();
  EXPECT_EQ(compact(*preset), R"({"id":"p1","name":"Show","actions":[["site-1",{"station_id":"vmix-1","slot":2}]],)"
                              R"("return_actions":[]})");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"actions":[]})", "missing field `id` at line 1 column 14"},
      {R"({"id":"p","actions":[]})", "missing field `name` at line 1 column 23"},
      {R"({"id":"p","name":"n"})", "missing field `actions` at line 1 column 21"},
      {R"({"id":"p","name":"n","actions":[["site-1"]]})",
       "actions[0]: invalid length 1, expected a tuple of size 2 at line 1 column 42"},
      {R"({"id":"p","name":"n","actions":[["s",{"station_id":"v","slot":1},1]]})",
       "actions[0]: trailing characters at line 1 column 66"},
      {R"({"id":"p","name":"n","actions":[["s",{"slot":1}]]})",
       "actions[0][1]: missing field `station_id` at line 1 column 47"},
      {R"({"id":"p","name":"n","actions":[],"return_actions":[["s","RemoteSite"]]})",
       "return_actions[0][1]: invalid type: unit variant, expected struct variant at line 1 column 69"},
  };
  // Each action must be a two-element array of a site id and a slot target; a third element is
  // reported as trailing characters.
  for (const auto& c : cases) EXPECT_EQ(refusal<Preset>(c.text), c.error) << c.text;
}

TEST(Ipv4TextTest, OnlyPlainDottedDecimal) {
  // Only plain dotted decimal is accepted: each part from 0 to 255 without leading zeros, signs,
  // spaces, prefix lengths, names or IPv6 forms.
  for (const char* good : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "192.168.100.7"}) {
    auto a = parse_ipv4(good);
    ASSERT_TRUE(a) << good;
    EXPECT_EQ(a->to_string(), good);
  }
  for (const char* bad : {"", "10.0.0", "10.0.0.1.2", "256.0.0.1", "01.0.0.1", "10.0.0.01", "10.0.0.1 ",
                          " 10.0.0.1", "10..0.1", "1000.0.0.1", "::1", "localhost", "+1.2.3.4", "1.2.3.4/24"}) {
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  }
}

TEST(DestinationKeyTest, TextFormsOfSlots) {
  struct Good {
    const char* text;
    DestinationId id;
  } good[] = {
      {"vmix-1:1", {"vmix-1", 1}},     {"vmix-1:+2", {"vmix-1", 2}},          {"vmix-1:003", {"vmix-1", 3}},
      {":2", {"", 2}},                 {"vmix-1:0", {"vmix-1", 0}},           {"a:4294967295", {"a", 4294967295u}},
  };
  // The part before the colon is taken as the station id, even when empty, and the part after it
  // as an unsigned slot number that may be 0, have a leading plus or leading zeros, and reach the
  // u32 maximum.
  for (const auto& g : good) {
    auto id = parse_destination_key(g.text);
    ASSERT_TRUE(id) << g.text;
    EXPECT_EQ(*id, g.id);
  }
  for (const char* bad : {"vmix-1", "vmix-1:", "vmix-1:-1", "vmix-1:1:2", "vmix-1:4294967296", "vmix-1: 1",
                          "vmix-1:+", "vmix-1:++1", "vmix-1:1a", "vmix-1:99999999999999999999999"}) {
    auto id = parse_destination_key(bad);
    ASSERT_FALSE(id) << bad;
    // Every refusal gives the same message with the whole input quoted in it.
    EXPECT_EQ(id.error(), std::string("invalid destination id '") + bad + "'");
  }
}

}  // namespace
}  // namespace vantorelle
