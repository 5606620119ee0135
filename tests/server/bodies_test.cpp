/*
 * Checks read_body<T>, which turns a JSON request body into a request record or a ReadError, and,
 * on the reply side, json_text and mask_passphrases. A refusal carries a kind (Syntax or a data
 * fault), a message, the member path, and the line and column where reading stopped. The tests pin
 * all four as one string. Accepted bodies show which leniencies the reader keeps.
 */
#include "server/bodies.hpp"

#include <gtest/gtest.h>

#include "config/json_forms.hpp"

namespace vantorelle {
namespace {

using vantorelle::json::ReadError;

// Flattens a result to one comparable string: "accepted" on success. Otherwise the prefix is
// "syntax: " only for the Syntax kind and "data: " for any other kind, followed by the error's
// text with its path and position.
template <class T>
std::string refusal(std::string_view body) {
  auto r = read_body<T>(body);
  if (r) return "accepted";
  return std::string(r.error().kind == ReadError::Kind::Syntax ? "syntax: " : "data: ") + r.error().text_with_path();
}

// Positions are where the reader stood when it refused. In {"name":"a","name":"b"} the second key
// closes at column 18, and in {"name":"x","host":"studio.local"} the value closes at column 33. A
// missing field is reported at the closing brace, column 2 of {}. Nested faults name their full
// path, such as source.RemoteSite.site_id.
TEST(RequestBodiesTest, RefusalsCarryKindPathAndPosition) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {refusal<AddSourceRequest>(R"({"name":"a","name":"b"})"), "data: duplicate field `name` at line 1 column 18"},
      {refusal<AddDestinationRequest>("{}"), "data: missing field `name` at line 1 column 2"},
      {refusal<AddDestinationRequest>(R"({"name":"x"})"), "data: missing field `host` at line 1 column 12"},
      {refusal<AddDestinationRequest>(R"({"name":"x","host":"studio.local"})"),
       "data: host: invalid IPv4 address syntax at line 1 column 33"},
      {refusal<AddDestinationRequest>(R"({"name":"x","host":"10.0.01.1"})"),
       "data: host: invalid IPv4 address syntax at line 1 column 30"},
      {refusal<AddDestinationRequest>(R"({"name":"x","host":""})"),
       "data: host: invalid IPv4 address syntax at line 1 column 21"},
      {refusal<AddDestinationRequest>(R"({"name":"x","host":"10.0.0.1","dest_port":65536})"),
       "data: dest_port: invalid value: integer `65536`, expected u16 at line 1 column 47"},
      {refusal<SetDestinationPortsRequest>(R"({"slot_base_port":-1})"),
       "data: slot_base_port: invalid value: integer `-1`, expected u16 at line 1 column 20"},
      {refusal<SetSrtConfigRequest>(R"({"latency_ms":1.5})"),
       "data: latency_ms: invalid type: floating point `1.5`, expected u32 at line 1 column 17"},
      {refusal<RouteRequest>(R"({"station_id":"vmix-1","slot":"1","source":"None"})"),
       "data: slot: invalid type: string \"1\", expected u32 at line 1 column 33"},
      {refusal<RouteRequest>(R"({"station_id":"vmix-1","slot":1,"source":{"RemoteSite":{"site_id":7}}})"),
       "data: source.RemoteSite.site_id: invalid type: integer `7`, expected a string at line 1 column 67"},
      {refusal<RouteRequest>(R"({"station_id":"vmix-1","slot":1,"source":"Elsewhere"})"),
       "data: source: unknown variant `Elsewhere`, expected one of `StationProgramOut`, `RemoteSite`, `None` at line 1 "
       "column 52"},
      {refusal<RouteRequest>(R"(["vmix-1",1])"), "data: invalid length 2, expected struct RouteRequest with 3 elements at "
                                                  "line 1 column 12"},
      {refusal<SetGatewayRequest>(R"("10.0.0.1")"),
       "data: invalid type: string \"10.0.0.1\", expected struct SetGatewayRequest at line 1 column 10"},
      {refusal<RouteRequest>(R"({"station_id":"vmix-1")"), "syntax: EOF while parsing an object at line 1 column 22"},
      {refusal<RouteRequest>(R"({"station_id" "vmix-1"})"), "syntax: expected `:` at line 1 column 15"},
  };
  // EXPECT rather than ASSERT, so every mismatching row is reported in one run.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Unknown members are skipped however deep they nest, and null leaves an optional empty. An array
// fills members in order and may stop before the optional ones. Anything after the first complete
// value, even an unclosed brace, is not read.
TEST(RequestBodiesTest, OptionalMembersArrayFormAndTrailingText) {
  auto site = read_body<AddSourceRequest>(R"({"name":"North","protocol":null,"extra":{"deep":[1,{"x":null}]}})");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->name, "North");
  EXPECT_FALSE(site->protocol.has_value());

  auto positional = read_body<AddSourceRequest>(R"(["South"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->name, "South");

  auto ports = read_body<SetDestinationPortsRequest>(R"({"slot_base_port":null,"program_out_port":null})");
  ASSERT_TRUE(ports);
  EXPECT_FALSE(ports->slot_base_port || ports->program_out_port);

  auto gateway = read_body<SetGatewayRequest>("{} and then some text");
  ASSERT_TRUE(gateway);
  EXPECT_FALSE(gateway->addr);

  auto route = read_body<RouteRequest>(R"({"station_id":"vmix-1","slot":2,"source":{"RemoteSite":{"site_id":"site-1"}}} {)");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->slot, 2u);
  // A RemoteSite object in the body compares equal to FeedSource::source of the same id.
  EXPECT_EQ(route->source, FeedSource::source("site-1"));
}

TEST(RequestBodiesTest, NestingPastTheLimitIsASyntaxRefusal) {
  // The outer object adds one level, so ok nests 127 deep and is accepted while deep nests 201 and
  // is refused.
  const std::string ok = std::string(126, '[') + std::string(126, ']');
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const auto shallow = read_body<AddSourceRequest>(R"({"name":"a","x":)" + ok + "}");
  // The streamed text is only evaluated when the expectation fails, so error() is read only when
  // shallow holds one.
  EXPECT_TRUE(shallow) << shallow.error().text();
  // A member the record does not know is skipped, but counts all the same.
  auto r = read_body<AddSourceRequest>(R"({"name":"a","x":)" + deep + "}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadError::Kind::Syntax);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

// Absent optionals are written as null rather than left out, and members come in declaration
// order.
TEST(RepliesTest, EveryMemberWrittenInOrder) {
  EXPECT_EQ(json_text(ExternalIpResponse{}).value(), R"({"ip":null})");
  EXPECT_EQ(json_text(UpdateCheckResponse{"1.0.8", std::nullopt, false}).value(),
            R"({"current_version":"1.0.8","latest_version":null,"update_available":false})");
  EXPECT_EQ(json_text(InterfaceEntry{"eth0", boost::asio::ip::make_address_v4("10.0.0.2")}).value(),
            R"({"name":"eth0","ip":"10.0.0.2"})");
  EXPECT_EQ(json_text(IngestStatus{true, false}).value(),
            R"({"ingest_running":true,"thumbnail_running":false})");
}

TEST(RepliesTest, PassphrasesAreMasked) {
  MatrixState state;
  state.remote_sites["site-1"].srt_passphrase = "correct horse battery";
  // operator[] inserts site-2 with no passphrase, to show that masking leaves an unset passphrase
  // unset.
  state.remote_sites["site-2"];
  state.stations.emplace_back().srt_passphrase = "another secret phrase";
  // Masking changes the state it is given, not only the text written from it, as the checks on
  // state below show.
  mask_passphrases(state);
  const std::string text = json_text(state).value();
  EXPECT_EQ(text.find("horse"), std::string::npos);
  EXPECT_EQ(text.find("another"), std::string::npos);
  EXPECT_EQ(state.remote_sites["site-1"].srt_passphrase, std::string(kPassphraseMask));
  EXPECT_FALSE(state.remote_sites["site-2"].srt_passphrase);
}

}  // namespace
}  // namespace vantorelle
