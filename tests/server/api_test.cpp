// The API as a browser meets it: the real router, handlers and application
// state behind a real HTTP server on loopback.

#include "server/api.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/destinations.hpp"
#include "config/operations.hpp"
#include "support/api_harness.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_http_server.hpp"

namespace vantorelle {
namespace {

using nlohmann::json;
using test::ApiHarness;
using test::ApiHarnessOptions;
using test::status_line;

// Answers that the HTTP layer refuses before any handler runs carry this plain-text type.
constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";

// EXPECT rather than ASSERT keeps going after a wrong status. The parse then reports the body if
// it is not JSON.
json state_of(ApiHarness& api) {
  const HttpResponse res = api.get("/api/state");
  EXPECT_EQ(status_line(res), "HTTP/1.1 200 OK");
  return json::parse(res.body());
}

std::string gateway_in_memory(ApiHarness& api) {
  const auto addr = api.state().config->read([](const MatrixState& s) { return s.gateway_addr; });
  // An unset address gives the text "null", so it can be checked alongside the address strings.
  return addr ? addr->to_string() : "null";
}

// Every refusal is answered by the HTTP layer before the handler runs: the
// configuration keeps the address set before, and nothing is broadcast.
TEST(ApiRequestsTest, EachRequestGetsItsExactAnswer) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  // Sets a baseline address. Every refused case after this must leave it in place.
  ASSERT_EQ(status_line(api.post_json("/api/gateway", R"({"addr":"10.0.0.1"})")), "HTTP/1.1 204 No Content");
  // Subscribes only after the baseline save, so its broadcast is not counted as one caused by a
  // refused request.
  BroadcastSubscription watch = api.state().state_tx.subscribe();

  std::string oversized = R"({"addr":null})";
  // 2'097'153 bytes is one byte over 2 MiB (2'097'152). Padding with spaces keeps the JSON valid,
  // so only the size can cause the refusal.
  oversized.resize(2'097'153, ' ');

  struct Case {
    const char* name;
    http::verb method;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
    std::string status;
    // A case with no type expects no Content-Type header at all, not an empty one.
    std::optional<std::string> type;  // none: no Content-Type header
    std::string answer;
  };
  const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
  const std::string parse = "Failed to parse the request body as JSON: ";
  // The columns count from 1 up to the last byte read. The cut body {"addr":"10.0. is 14 bytes
  // long and ends at column 14. In {"addr":"gateway.local" the closing quote of the address is
  // byte 23.
  const Case cases[] = {
      {"text/plain body", http::verb::post, "/api/gateway", "text/plain", R"({"addr":"10.0.0.7"})",
       "HTTP/1.1 415 Unsupported Media Type", kPlain, "Expected request with `Content-Type: application/json`"},
      {"no Content-Type", http::verb::post, "/api/gateway", std::nullopt, R"({"addr":"10.0.0.7"})",
       "HTTP/1.1 415 Unsupported Media Type", kPlain, "Expected request with `Content-Type: application/json`"},
      {"one byte over 2 MiB", http::verb::post, "/api/gateway", kJson, oversized, "HTTP/1.1 413 Payload Too Large",
       kPlain, "Failed to buffer the request body: length limit exceeded"},
      {"body cut off in its first member", http::verb::post, "/api/gateway", kJson, R"({"addr":"10.0.)",
       "HTTP/1.1 400 Bad Request", kPlain, parse + "addr: EOF while parsing a string at line 1 column 14"},
      {"empty body", http::verb::post, "/api/gateway", kJson, "", "HTTP/1.1 400 Bad Request", kPlain,
       parse + "EOF while parsing a value at line 1 column 0"},
      {"JSON with a charset, cut off", http::verb::post, "/api/gateway", "application/json; charset=utf-8", "{",
       "HTTP/1.1 400 Bad Request", kPlain, parse + "EOF while parsing an object at line 1 column 1"},
      {"not JSON", http::verb::post, "/api/gateway", kJson, R"({"addr" "10.0.0.7"})", "HTTP/1.1 400 Bad Request",
       kPlain, parse + "expected `:` at line 1 column 9"},
      {"address of the wrong kind", http::verb::post, "/api/gateway", kJson, R"({"addr":7})",
       "HTTP/1.1 422 Unprocessable Entity", kPlain,
       deserialize + "addr: invalid type: integer `7`, expected IPv4 address at line 1 column 9"},
      {"a host name", http::verb::post, "/api/gateway", kJson, R"({"addr":"gateway.local"})",
       "HTTP/1.1 422 Unprocessable Entity", kPlain,
       deserialize + "addr: invalid IPv4 address syntax at line 1 column 23"},
      {"a leading zero", http::verb::post, "/api/gateway", kJson, R"({"addr":"10.0.0.07"})",
       "HTTP/1.1 422 Unprocessable Entity", kPlain,
       deserialize + "addr: invalid IPv4 address syntax at line 1 column 19"},
      {"a string for the record", http::verb::post, "/api/gateway", kJson, R"("10.0.0.7")",
       "HTTP/1.1 422 Unprocessable Entity", kPlain,
       deserialize + "invalid type: string \"10.0.0.7\", expected struct SetGatewayRequest at line 1 column 10"},
      {"array form without its element", http::verb::post, "/api/gateway", kJson, "[]",
       "HTTP/1.1 422 Unprocessable Entity", kPlain,
       deserialize + "invalid length 0, expected struct SetGatewayRequest with 1 element at line 1 column 2"},
      {"addr given twice", http::verb::post, "/api/gateway", kJson, R"({"addr":null,"addr":null})",
       "HTTP/1.1 422 Unprocessable Entity", kPlain, deserialize + "duplicate field `addr` at line 1 column 19"},
      {"id that is not UTF-8", http::verb::get, "/api/thumbnails/%FF", std::nullopt, "", "HTTP/1.1 400 Bad Request",
       kPlain, "Invalid URL: Invalid UTF-8 in `id`"},
      {"unknown API path", http::verb::get, "/api/nothing", std::nullopt, "", "HTTP/1.1 404 Not Found", std::nullopt,
       ""},
      {"trailing slash", http::verb::get, "/api/state/", std::nullopt, "", "HTTP/1.1 404 Not Found", std::nullopt, ""},
      {"trailing slash, another method", http::verb::post, "/api/gateway/", kJson, R"({"addr":null})",
       "HTTP/1.1 404 Not Found", std::nullopt, ""},
      {"/ws without an upgrade", http::verb::get, "/ws", std::nullopt, "", "HTTP/1.1 400 Bad Request", kPlain,
       "Connection header did not include 'upgrade'"},
      {"version", http::verb::get, "/api/version", std::nullopt, "", "HTTP/1.1 200 OK", kJson,
       R"({"version":"1.0.8","authors":"TALQ <https://talq.example>","build_tag":"v1.0.8"})"},
      {"events of a fresh log", http::verb::get, "/api/events", std::nullopt, "", "HTTP/1.1 200 OK", kJson, "[]"},
      {"NDI sources without discovery", http::verb::get, "/api/ndi/sources", std::nullopt, "", "HTTP/1.1 200 OK",
       kJson, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional content type is passed through unchanged, so a nullopt case sends the request
    // with no Content-Type header.
    const HttpResponse res = api.request(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(status_line(res), c.status);
    if (c.type) {
      EXPECT_EQ(res[http::field::content_type], *c.type);
    } else {
      EXPECT_EQ(res.find(http::field::content_type), res.end());
    }
    EXPECT_EQ(res.body(), c.answer);
    // Checked after every case, not only at the end, so the failure trace names the case that
    // changed the address.
    EXPECT_EQ(gateway_in_memory(api), "10.0.0.1");
  }
  // try_next does not wait. An empty queue means none of the refused requests broadcast anything.
  EXPECT_FALSE(watch.try_next()) << "a refused request broadcast a state";
  EXPECT_EQ(state_of(api)["gateway_addr"], "10.0.0.1");
}

TEST(ApiRequestsTest, GatewayAddressIsSetClearedSavedAndPushed) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  BroadcastSubscription watch = api.state().state_tx.subscribe();
  struct Step {
    const char* body;
    const char* expected;  // JSON text of gateway_addr afterwards
  };
  // Four of the steps go beyond a plain address: the array form gives addr by position, {} clears
  // it to null, unknown members are skipped, and text after the closing brace is ignored.
  const Step steps[] = {
      {R"({"addr":"10.0.0.7"})", R"("10.0.0.7")"},
      {R"({"addr":null})", "null"},
      {R"(["10.0.0.8"])", R"("10.0.0.8")"},
      {"{}", "null"},
      {R"({"addr":"192.0.2.1","unknown":{"nested":[1,2]}} and then anything)", R"("192.0.2.1")"},
      {R"({"addr":"255.255.255.255"})", R"("255.255.255.255")"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.body);
    const HttpResponse res = api.post_json("/api/gateway", step.body);
    EXPECT_EQ(status_line(res), "HTTP/1.1 204 No Content");
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(res.find(http::field::content_type), res.end());
    EXPECT_EQ(state_of(api)["gateway_addr"].dump(), step.expected);
    // Saved before the answer, then broadcast: both are done by the time
    // the 204 arrives.
    const json stored = json::parse(test::read_file(api.config_file()));
    EXPECT_EQ(stored["gateway_addr"].dump(), step.expected);
    // Exactly one Message broadcast per accepted POST. The second try_next shows that no extra one
    // follows.
    auto pushed = watch.try_next();
    ASSERT_TRUE(pushed && pushed->kind == BroadcastEvent::Kind::Message);
    EXPECT_EQ(json::parse(*pushed->message)["gateway_addr"].dump(), step.expected);
    EXPECT_FALSE(watch.try_next()) << "one change, one broadcast";
  }
  // Setting the gateway must add nothing to the events log.
  EXPECT_TRUE(api.state().events.snapshot().empty()) << "the gateway address is no event";
}

// Saves run side by side; whichever finishes last must have written what
// memory holds, and the heartbeat then shows the same.
TEST(ApiRequestsTest, ConcurrentChangesLeaveFileAndMemoryAgreeing) {
  // The default options leave the heartbeat on. The final websocket check relies on it to deliver
  // a frame with the last address.
  ApiHarness api;
  test::WsClient watcher(api.endpoint());
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string body = R"({"addr":"10.0.)";
        body += std::to_string(t);
        body += '.';
        body += std::to_string(i + 1);
        body += R"("})";
        // The counter is atomic because all six threads add to it.
        if (api.post_json("/api/gateway", body).result() != http::status::no_content) ++refused;
        if (api.get("/api/state").result() != http::status::ok) ++refused;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(refused, 0);

  const std::string in_memory = gateway_in_memory(api);
  // The file, the memory and the GET reply must all hold the same address, whichever save finished
  // last.
  EXPECT_EQ(json::parse(test::read_file(api.config_file()))["gateway_addr"], in_memory);
  EXPECT_EQ(state_of(api)["gateway_addr"], in_memory);
  // Reads frames until one carries the final address. Earlier frames can still hold addresses from
  // the middle of the run.
  EXPECT_TRUE(watcher.next_where([&](const std::string& frame) {
    return json::parse(frame)["gateway_addr"] == in_memory;
  }));
  for (const auto& entry : std::filesystem::directory_iterator(api.data_folder())) {
    // Each save leaves nothing in the data folder whose name starts with .app_config.json, even
    // when saves overlap.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".app_config.json")) << "left behind: " << entry.path();
  }
}

TEST(ApiStateTest, EmptyConfigurationAnswersSixEmptyMembers) {
  ApiHarness api;
  const HttpResponse res = api.get("/api/state");
  EXPECT_EQ(status_line(res), "HTTP/1.1 200 OK");
  EXPECT_EQ(res[http::field::content_type], kJson);
  // The member order is fixed. With no sites, stations or routes, each collection member is
  // written empty and the gateway is null.
  EXPECT_EQ(res.body(),
            R"({"remote_sites":{},"stations":[],"routes":{},"return_routes":{},"presets":{},"gateway_addr":null})");
}

// Sites:
//   site-1 connected, routed to vmix-1 slot 3 (whose push is down)   Live
//   site-2 connected, feeds only site-1's return path               Standby
//   site-3 connected, feeds only the UDP station's single input     Standby
//   site-4 not connected, routed to vmix-1 slot 2                    Offline
//   site-5 connected, feeds nothing                                  Standby
// Slots:
//   vmix-1: 1 None + push up -> Standby; 2 site-4 + push up -> Live;
//           3 site-1 + push down -> Offline
//   vmix-2: 1 program out of vmix-1 + push up -> Live; 2 key missing from
//           routes + push up -> Standby; 3 push down -> Offline
//   vmix-3 (UDP): three entries, all Offline
class ApiSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The five sites become site-1 to site-5 and the three stations vmix-1 to vmix-3, in the order
    // they are added.
    api_.edit([](MatrixState& s) {
      for (const char* name : {"North", "East", "South", "West", "Spare"}) {
        ASSERT_TRUE(add_site(s, name, Protocol::Srt, std::nullopt));
      }
      const Ipv4 host = boost::asio::ip::make_address_v4("127.0.0.1");
      ASSERT_TRUE(add_station(s, "Desk A", host, Protocol::Srt, {}, {}, {}, {}, {}));
      auto b = add_station(s, "Desk B", boost::asio::ip::make_address_v4("127.0.0.2"), Protocol::Srt, {}, {}, {}, {},
                           {});
      ASSERT_TRUE(b) << b.error().display();
      // The UDP station is given destination port 9000, which the test below reads back as
      // dest_port.
      ASSERT_TRUE(add_station(s, "Stream", host, Protocol::UdpMpegTs, 9000, {}, {}, {}, {}));
      ASSERT_TRUE(apply_route(s, {"vmix-1", 2}, FeedSource::source("site-4")));
      ASSERT_TRUE(apply_route(s, {"vmix-1", 3}, FeedSource::source("site-1")));
      ASSERT_TRUE(apply_route(s, {"vmix-2", 1}, FeedSource::program_out("vmix-1")));
      // Removing the route leaves vmix-2 slot 2 with no route entry at all, which is not the same
      // as a route to None.
      s.routes.erase(DestinationId{"vmix-2", 2});
      ASSERT_TRUE(set_return_route(s, "site-1", FeedSource::source("site-2")));
      ASSERT_TRUE(set_station_source(s, "vmix-3", FeedSource::source("site-3")));
      // Stored run-time members that the snapshot must replace.
      s.remote_sites["site-5"].status = LinkStatus::Live;
      s.remote_sites["site-5"].peplink_device_sn = "SN-STORED";
      s.remote_sites["site-5"].ingest_traffic.bytes_total = 99;
      // Desk B is given two-entry run-time lists. The snapshot must rebuild them with one entry
      // per slot.
      auto& desk_b = s.stations[1];
      desk_b.slot_status = {LinkStatus::Live, LinkStatus::Live};
      desk_b.slot_traffic.resize(2);
      desk_b.slot_diagnostics.resize(2);
      desk_b.slot_srt_stats.resize(2);
      desk_b.program_out_connected = true;
      desk_b.slot_slate = {true, true};
      s.remote_sites["site-3"].return_slate = true;
    });

    auto& st = api_.state();
    // push_vmix-1:3 and push_vmix-2:3 are left out, so those pushes count as down.
    for (const char* key : {"site-1", "site-2", "site-3", "site-5", "push_vmix-1:1", "push_vmix-1:2",
                            "push_vmix-2:1", "push_vmix-2:2", "program_out_vmix-1"}) {
      st.telemetry.tracker.set_connected(key, true);
    }
    st.telemetry.traffic.mark_connected("site-1");
    st.telemetry.traffic.add("site-1", 1316);
    // Two adds of 1316 bytes give 2632 bytes and 2 packets in site-1's ingest traffic.
    st.telemetry.traffic.add("site-1", 1316);
    // The return feed is counted but never marked connected, so its connected_since stays null.
    st.telemetry.traffic.add("return_site-1", 188);
    st.telemetry.traffic.add("push_vmix-1:2", 376);
    st.telemetry.traffic.add("program_out_vmix-1", 564);
    st.telemetry.traffic.add("output_vmix-3", 752);
    // One connect record gives a reconnect count of 1.
    st.telemetry.diagnostics.record_connected("site-1");
    st.telemetry.diagnostics.record_error("return_site-1", "return feed refused");
    st.telemetry.diagnostics.record_error("push_vmix-1:3", "connection refused");
    st.telemetry.diagnostics.record_connected("program_out_vmix-1");
    st.telemetry.srt_stats.update("site-1", {12, 3, 4});
    st.telemetry.srt_stats.update("return_site-1", {5, 0, 0});
    st.telemetry.srt_stats.update("push_vmix-1:2", {7, 1, 2});
    st.telemetry.srt_stats.update("program_out_vmix-1", {9, 0, 1});
    st.telemetry.srt_stats.update("push_vmix-2:1", {1, 1, 1});
    // Updated and then removed, so the statistics for vmix-2 slot 1 answer null.
    st.telemetry.srt_stats.remove("push_vmix-2:1");
    st.peplink_links.set("site-1", std::string("SN-LINKED"));
    // The slate stands in on vmix-1 slot 2 (its site is down) and on
    // site-1's return feed, whose second receiver has left the slate.
    st.telemetry.on_air.slate_started("push_vmix-1:2");
    st.telemetry.on_air.slate_started("return_site-1");
    st.telemetry.on_air.slate_started("return_site-1");
    // Two starts and one end leave the return feed on the slate.
    st.telemetry.on_air.slate_ended("return_site-1");
    // The UDP station still carries site-2, which it was routed before.
    st.telemetry.on_air.set_feed("output_vmix-3", FeedSource::source("site-2"));
    st.telemetry.diagnostics.record_error("output_vmix-3", "output failed");
  }

  // Built before SetUp runs, so SetUp can edit this harness's configuration.
  ApiHarness api_{ApiHarnessOptions().without_heartbeat()};
};

TEST_F(ApiSnapshotTest, StatusesFollowConnectionsAndSlotRoutes) {
  const json state = state_of(api_);
  const json& sites = state["remote_sites"];
  EXPECT_EQ(sites["site-1"]["status"], "Live");
  EXPECT_EQ(sites["site-2"]["status"], "Standby");
  EXPECT_EQ(sites["site-3"]["status"], "Standby");
  EXPECT_EQ(sites["site-4"]["status"], "Offline");
  EXPECT_EQ(sites["site-5"]["status"], "Standby");

  const json& stations = state["stations"];
  // The UDP station counts as three entries here, like the other stations.
  ASSERT_EQ(stations.size(), 3u);
  EXPECT_EQ(stations[0]["slot_status"], json({"Standby", "Live", "Offline"}));
  EXPECT_EQ(stations[1]["slot_status"], json({"Live", "Standby", "Offline"}));
  EXPECT_EQ(stations[2]["slot_status"], json({"Offline", "Offline", "Offline"}));
  for (const json& station : stations) {
    SCOPED_TRACE(station["id"].get<std::string>());
    // The lists are rebuilt to three entries even where the stored ones hold two.
    EXPECT_EQ(station["slot_traffic"].size(), 3u);
    EXPECT_EQ(station["slot_diagnostics"].size(), 3u);
    EXPECT_EQ(station["slot_srt_stats"].size(), 3u);
  }
  EXPECT_TRUE(stations[0]["program_out_connected"]);
  EXPECT_FALSE(stations[1]["program_out_connected"]) << "the stored true is replaced";
}

TEST_F(ApiSnapshotTest, TablesFillTheirMembersByKey) {
  const json state = state_of(api_);
  const json& site1 = state["remote_sites"]["site-1"];
  // This and the following expectations read the telemetry that SetUp recorded.
  EXPECT_EQ(site1["ingest_traffic"]["bytes_total"], 2632);
  EXPECT_EQ(site1["ingest_traffic"]["packets_total"], 2);
  EXPECT_TRUE(site1["ingest_traffic"]["connected_since"].is_string());
  // 188 bytes is one packet. It was never marked connected, so connected_since is null.
  EXPECT_EQ(site1["return_traffic"], json::parse(R"({"bytes_total":188,"packets_total":1,"connected_since":null})"));
  EXPECT_EQ(site1["ingest_diagnostics"]["reconnect_count"], 1);
  EXPECT_TRUE(site1["ingest_diagnostics"]["last_connected"].is_string());
  EXPECT_EQ(site1["return_diagnostics"]["last_error"], "return feed refused");
  EXPECT_EQ(site1["ingest_srt_stats"], json::parse(R"({"rtt_ms":12,"loss_packets":3,"retransmit_packets":4})"));
  EXPECT_EQ(site1["return_srt_stats"], json::parse(R"({"rtt_ms":5,"loss_packets":0,"retransmit_packets":0})"));
  EXPECT_EQ(site1["peplink_device_sn"], "SN-LINKED");

  // Never counted: zero counters, empty diagnostics, no statistics.
  const json& site5 = state["remote_sites"]["site-5"];
  EXPECT_EQ(site5["ingest_traffic"], json::parse(R"({"bytes_total":0,"packets_total":0,"connected_since":null})"));
  EXPECT_EQ(site5["ingest_diagnostics"],
            json::parse(R"({"reconnect_count":0,"last_connected":null,"last_disconnected":null,)"
                        R"("last_error":null,"last_error_at":null})"));
  EXPECT_TRUE(site5["ingest_srt_stats"].is_null());
  EXPECT_TRUE(site5["peplink_device_sn"].is_null()) << "a stored device without a link answers null";

  const json& desk_a = state["stations"][0];
  // Index 1 is slot 2, whose push key was given 376 bytes. Slot 1 was never counted.
  EXPECT_EQ(desk_a["slot_traffic"][1]["bytes_total"], 376);
  EXPECT_EQ(desk_a["slot_traffic"][0]["bytes_total"], 0);
  EXPECT_EQ(desk_a["slot_diagnostics"][2]["last_error"], "connection refused");
  EXPECT_EQ(desk_a["slot_srt_stats"][1]["rtt_ms"], 7);
  EXPECT_TRUE(desk_a["slot_srt_stats"][0].is_null());
  EXPECT_EQ(desk_a["program_out_traffic"]["bytes_total"], 564);
  EXPECT_EQ(desk_a["program_out_diagnostics"]["reconnect_count"], 1);
  EXPECT_EQ(desk_a["program_out_srt_stats"]["retransmit_packets"], 1);
  EXPECT_EQ(desk_a["dest_traffic"]["bytes_total"], 0);
  EXPECT_TRUE(state["stations"][1]["slot_srt_stats"][0].is_null()) << "removed statistics answer null";
  // The traffic under output_vmix-3 shows up as the third station's dest_traffic.
  EXPECT_EQ(state["stations"][2]["dest_traffic"]["bytes_total"], 752);

  // Everything else is the configuration as stored.
  EXPECT_EQ(state["routes"]["vmix-1:3"], json::parse(R"({"RemoteSite":{"site_id":"site-1"}})"));
  EXPECT_EQ(state["routes"]["vmix-2:1"], json::parse(R"({"StationProgramOut":{"station_id":"vmix-1"}})"));
  EXPECT_FALSE(state["routes"].contains("vmix-2:2"));
  EXPECT_EQ(state["return_routes"]["site-1"], json::parse(R"({"RemoteSite":{"site_id":"site-2"}})"));
  EXPECT_EQ(state["stations"][2]["source"], json::parse(R"({"RemoteSite":{"site_id":"site-3"}})"));
  EXPECT_EQ(state["stations"][2]["dest_port"], 9000);
}

TEST_F(ApiSnapshotTest, WhatTheOutputsHaveOnAirIsFilledByKey) {
  const json state = state_of(api_);
  const json& sites = state["remote_sites"];
  // The return feed was started twice and ended once, so it is still on the slate.
  EXPECT_TRUE(sites["site-1"]["return_slate"]) << "one receiver of the two is still on the slate";
  EXPECT_FALSE(sites["site-3"]["return_slate"]) << "the stored true is replaced";
  EXPECT_FALSE(sites["site-4"]["return_slate"]);

  const json& stations = state["stations"];
  // Only index 1 (slot 2) was put on the slate.
  EXPECT_EQ(stations[0]["slot_slate"], json({false, true, false}));
  EXPECT_EQ(stations[1]["slot_slate"], json({false, false, false})) << "rebuilt with three entries";
  EXPECT_EQ(stations[0]["dest_feed"], "None");
  EXPECT_EQ(stations[2]["dest_feed"], json::parse(R"({"RemoteSite":{"site_id":"site-2"}})"));
  EXPECT_EQ(stations[2]["source"], json::parse(R"({"RemoteSite":{"site_id":"site-3"}})"));
  EXPECT_EQ(stations[2]["dest_diagnostics"]["last_error"], "output failed");
  EXPECT_TRUE(stations[0]["dest_diagnostics"]["last_error"].is_null());

  // A deleted station's entries go with it.
  ASSERT_EQ(status_line(api_.request(http::verb::delete_, "/api/stations/vmix-1")), "HTTP/1.1 204 No Content");
  // Deleting the station also clears its slate entries in the on-air table.
  EXPECT_FALSE(api_.state().telemetry.on_air.on_slate("push_vmix-1:2"));
}

TEST_F(ApiSnapshotTest, SnapshotsLeaveTheStoredConfigurationAlone) {
  // The equality check after the GET shows the snapshot replaced the run-time members in a copy
  // only.
  const MatrixState before = api_.state().config->copy();
  const HttpResponse first = api_.get("/api/state");
  EXPECT_TRUE(api_.state().config->copy() == before);

  // A broadcast builds the same document from the same tables.
  BroadcastSubscription watch = api_.state().state_tx.subscribe();
  api_.start_heartbeat();
  BroadcastMessage beat;
  // Waits until the heartbeat delivers a Message event and keeps its contents.
  ASSERT_TRUE(test::eventually([&] {
    auto e = watch.try_next();
    if (e && e->kind == BroadcastEvent::Kind::Message) beat = e->message;
    return beat != nullptr;
  }));
  // Nothing changed between the GET and the beat, so the two documents must match byte for byte.
  EXPECT_EQ(*beat, first.body());

  // Saved as stored: the device serial stays although the state says null.
  ASSERT_EQ(status_line(api_.post_json("/api/gateway", "{}")), "HTTP/1.1 204 No Content");
  const json stored = json::parse(test::read_file(api_.config_file()));
  EXPECT_EQ(stored["remote_sites"]["site-5"]["peplink_device_sn"], "SN-STORED");
  // The stored run-time values (Live, a two-entry slot list) are written back as they were, not as
  // the snapshot shows them.
  EXPECT_EQ(stored["remote_sites"]["site-5"]["status"], "Live");
  EXPECT_EQ(stored["stations"][1]["slot_status"].size(), 2u);
  EXPECT_EQ(api_.state().config->read([](const MatrixState& s) {
    return s.remote_sites.at("site-5").peplink_device_sn;
  }),
            std::optional<std::string>("SN-STORED"));
}

TEST_F(ApiSnapshotTest, ASiteOrStationAddedUnderADeletedOnesIdStartsFromNothing) {
  // Ids are reused: the lowest free index names the next site or station.
  ASSERT_EQ(status_line(api_.request(http::verb::delete_, "/api/sites/site-1")), "HTTP/1.1 204 No Content");
  ASSERT_EQ(status_line(api_.request(http::verb::delete_, "/api/stations/vmix-1")), "HTTP/1.1 204 No Content");
  ASSERT_EQ(status_line(api_.post_json("/api/sites", R"({"name":"New site"})")), "HTTP/1.1 201 Created");
  ASSERT_EQ(status_line(api_.post_json("/api/stations", R"({"name":"New desk","host":"127.0.0.3"})")),
            "HTTP/1.1 201 Created");

  const json state = state_of(api_);
  const json& site = state["remote_sites"]["site-1"];
  ASSERT_EQ(site["name"], "New site");
  const json never_counted = json::parse(R"({"bytes_total":0,"packets_total":0,"connected_since":null})");
  const json never_connected = json::parse(R"({"reconnect_count":0,"last_connected":null,"last_disconnected":null,)"
                                           R"("last_error":null,"last_error_at":null})");
  EXPECT_EQ(site["status"], "Offline");
  EXPECT_EQ(site["ingest_traffic"], never_counted);
  EXPECT_EQ(site["return_traffic"], never_counted);
  EXPECT_EQ(site["ingest_diagnostics"], never_connected);
  EXPECT_EQ(site["return_diagnostics"], never_connected);
  EXPECT_TRUE(site["ingest_srt_stats"].is_null());
  EXPECT_TRUE(site["return_srt_stats"].is_null());
  EXPECT_TRUE(site["peplink_device_sn"].is_null());

  // The new station is last in the list, although its id is vmix-1.
  const json& desk = state["stations"].back();
  ASSERT_EQ(desk["id"], "vmix-1");
  EXPECT_EQ(desk["slot_status"], json({"Offline", "Offline", "Offline"}));
  // The telemetry for the old vmix-1 keys must not carry over to the station that reuses the id.
  EXPECT_EQ(desk["slot_traffic"][1], never_counted);
  EXPECT_EQ(desk["slot_diagnostics"][2], never_connected);
  EXPECT_TRUE(desk["slot_srt_stats"][1].is_null());
  EXPECT_FALSE(desk["program_out_connected"]);
  EXPECT_EQ(desk["program_out_traffic"], never_counted);
  EXPECT_EQ(desk["program_out_diagnostics"], never_connected);
  EXPECT_TRUE(desk["program_out_srt_stats"].is_null());
}

// A thumbnail shows its feed only while the feed's process keeps rewriting
// it (every 5 s): a frozen frame of a feed that died, or a picture an
// earlier run left, answers as no picture at all.
TEST(ApiPicturesTest, AThumbnailIsServedOnlyWhileItsProcessKeepsRewritingIt) {
  namespace fs = std::filesystem;
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  // Thumbnails are looked up by id as <id>.jpg in the thumbnails folder.
  const fs::path picture = api.state().thumbnails.dir / "site-1.jpg";
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    fs::file_time_type written;
    bool served;
  } cases[] = {
      {"just written", now, true},
      {"frozen for 20 s", now - std::chrono::seconds(20), false},
      {"left by an earlier run", api.state().thumbnails.since - std::chrono::seconds(2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten for each case before its time is set, so only the time differs between
    // cases.
    test::write_file(picture, "\xFF\xD8\xFFjpeg");
    fs::last_write_time(picture, c.written);
    // The query string does not change which file is served.
    const HttpResponse res = api.get("/api/thumbnails/site-1?t=1");
    if (c.served) {
      EXPECT_EQ(status_line(res), "HTTP/1.1 200 OK");
      EXPECT_EQ(res[http::field::content_type], "image/jpeg");
      EXPECT_EQ(res.body(), "\xFF\xD8\xFFjpeg");
    } else {
      // A refused picture answers with a plain 404 and an empty body.
      EXPECT_EQ(status_line(res), "HTTP/1.1 404 Not Found");
      EXPECT_EQ(res.body(), "");
    }
  }
}

// Passphrases stay in app_config.json, which SRT needs, and nowhere else.
TEST(ApiSecretsTest, PassphrasesNeverLeaveInClear) {
  // Both secrets contain "secret", so the single search further down finds a leak of either one.
  const std::string site_secret = "site-secret-passphrase";
  const std::string station_secret = "station-secret-passphrase";
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  api.edit([&](MatrixState& s) {
    ASSERT_TRUE(add_site(s, "Guarded", Protocol::Srt, std::nullopt));
    ASSERT_TRUE(add_site(s, "Open", Protocol::Srt, std::nullopt));
    ASSERT_TRUE(set_site_srt_config(s, "site-1", 200, site_secret));
    ASSERT_TRUE(add_station(s, "Desk", boost::asio::ip::make_address_v4("127.0.0.1"), Protocol::Srt, {}, {}, {}, {},
                            {}));
    // Only the passphrase is set for the station. Its latency is left alone.
    ASSERT_TRUE(set_station_srt_config(s, "vmix-1", std::nullopt, station_secret));
  });
  // Subscribed before the save, so the broadcast the save causes is queued here.
  BroadcastSubscription watch = api.state().state_tx.subscribe();
  ASSERT_EQ(status_line(api.post_json("/api/gateway", R"({"addr":"10.1.1.1"})")), "HTTP/1.1 204 No Content");

  test::WsClient client(api.endpoint());
  const auto first = client.next();
  ASSERT_TRUE(first);
  // Waits until both the subscription and the websocket client are subscribed. Only then is the
  // heartbeat started, so the beat reaches the client.
  ASSERT_TRUE(test::eventually([&] { return api.state().state_tx.subscriber_count() == 2; }));
  api.start_heartbeat();
  const auto beat = client.next();
  ASSERT_TRUE(beat);
  const auto pushed = watch.try_next();
  ASSERT_TRUE(pushed && pushed->message);

  const std::pair<const char*, std::string> texts[] = {
      {"GET /api/state", api.get("/api/state").body()},
      {"broadcast after a save", *pushed->message},
      {"first websocket frame", *first},
      {"heartbeat frame", *beat},
  };
  for (const auto& [where, text] : texts) {
    SCOPED_TRACE(where);
    // Not even part of a secret may appear in these texts.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    const json state = json::parse(text);
    EXPECT_EQ(state["remote_sites"]["site-1"]["srt_passphrase"], "********");
    EXPECT_EQ(state["remote_sites"]["site-1"]["srt_latency_ms"], 200);
    // A site without a passphrase answers null, not the mask.
    EXPECT_TRUE(state["remote_sites"]["site-2"]["srt_passphrase"].is_null()) << "no passphrase stays null";
    EXPECT_EQ(state["stations"][0]["srt_passphrase"], "********");
  }

  const std::string stored = test::read_file(api.config_file());
  EXPECT_NE(stored.find(site_secret), std::string::npos);
  EXPECT_NE(stored.find(station_secret), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(api.config_file().c_str(), &info), 0);
  // The mask 07777 also keeps the setuid, setgid and sticky bits, so 0600 means owner read and
  // write and nothing else.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Masking works on copies only: the configuration in memory still holds the real passphrase.
  EXPECT_EQ(api.state().config->read([](const MatrixState& s) { return s.remote_sites.at("site-1").srt_passphrase; }),
            std::optional<std::string>(site_secret))
      << "masking works on copies only";
}

TEST(ApiRequestsTest, HostInterfacesAreOfferedWithoutLoopback) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  const HttpResponse res = api.get("/api/interfaces");
  EXPECT_EQ(status_line(res), "HTTP/1.1 200 OK");
  EXPECT_EQ(res[http::field::content_type], kJson);
  const json list = json::parse(res.body());
  ASSERT_TRUE(list.is_array());
  for (const json& entry : list) {
    // Each entry has exactly two members, a name and an IPv4 address.
    EXPECT_EQ(entry.size(), 2u);
    EXPECT_NE(entry["name"], "lo");
    EXPECT_FALSE(entry["ip"].get<std::string>().starts_with("127.")) << entry.dump();
    // A colon would mark an IPv6 address, so none may appear.
    EXPECT_EQ(entry["ip"].get<std::string>().find(':'), std::string::npos) << "IPv4 only: " << entry.dump();
  }
}

TEST(ApiOutsideServicesTest, ExternalAddressIsFetchedOnceAndCached) {
  test::LoopbackHttpServer echo;
  // Every request to the echo server gets a 503 until the reply is changed.
  echo.set_reply("/", {.status = 503, .body = "busy"});
  ApiHarness api(ApiHarnessOptions().without_heartbeat().with_ip_echo(echo.url("/?format=json")));

  // A failed lookup answers null and is tried again next time.
  for (int i = 0; i < 2; ++i) {
    const HttpResponse res = api.get("/api/external-ip");
    EXPECT_EQ(status_line(res), "HTTP/1.1 200 OK");
    EXPECT_EQ(res[http::field::content_type], kJson);
    EXPECT_EQ(res.body(), R"({"ip":null})");
  }
  EXPECT_EQ(echo.hits("/"), 2u);

  echo.set_reply("/", {.body = R"({"ip":"203.0.113.9"})"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(api.get("/api/external-ip").body(), R"({"ip":"203.0.113.9"})");
  // After two failures and one success the count is 3, so the two later GETs were answered from
  // the cache.
  EXPECT_EQ(echo.hits("/"), 3u) << "answered from the cache after the first success";
  ASSERT_FALSE(echo.requests().empty());
  // The configured URL is requested with its query string.
  EXPECT_EQ(echo.requests().back().target, "/?format=json");
}

TEST(ApiOutsideServicesTest, UpdateCheckAsksTheManifestEachTime) {
  test::LoopbackHttpServer updates;
  updates.set_reply("/downloads/manifest.json", {.body = R"({"stable":{"version":"1.0.9"}})"});
  {
    // No update server is configured, so the check answers a null latest version without sending
    // any request.
    ApiHarness unset(ApiHarnessOptions().without_heartbeat());
    const HttpResponse res = unset.get("/api/update-check");
    EXPECT_EQ(status_line(res), "HTTP/1.1 200 OK");
    EXPECT_EQ(res[http::field::content_type], kJson);
    EXPECT_EQ(res.body(), R"({"current_version":"1.0.8","latest_version":null,"update_available":false})");
  }
  EXPECT_EQ(updates.total_hits(), 0u);

  ApiHarness api(ApiHarnessOptions().without_heartbeat().with_update_server(updates.base_url()));
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(api.get("/api/update-check").body(),
              R"({"current_version":"1.0.8","latest_version":"1.0.9","update_available":true})");
    // Each check fetches the manifest again: after i checks the server has had i hits.
    EXPECT_EQ(updates.hits("/downloads/manifest.json"), std::size_t(i)) << "nothing is cached";
  }
  updates.set_reply("/downloads/manifest.json", {.body = R"({"stable":{"version":"1.0.8"}})"});
  EXPECT_EQ(api.get("/api/update-check").body(),
            R"({"current_version":"1.0.8","latest_version":"1.0.8","update_available":false})");
  // With a 500 status the body is ignored, so its higher version is never reported.
  updates.set_reply("/downloads/manifest.json", {.status = 500, .body = R"({"stable":{"version":"9.9.9"}})"});
  EXPECT_EQ(api.get("/api/update-check").body(),
            R"({"current_version":"1.0.8","latest_version":null,"update_available":false})");
}

}  // namespace
}  // namespace vantorelle
