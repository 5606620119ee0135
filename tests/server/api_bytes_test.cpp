// The bytes the API, the live state and the gateway's files carry, compared
// with the copies under tests/server/data/api_bytes/. Each reply is asked of
// the real router over a socket, on a configuration and tables filled with
// awkward values (escapes, non-ASCII text, sub-second times, empty and full
// lists), so a change in how any record is written shows here as a diff.
//
// A mismatch leaves what was written in api_bytes_actual/ of the test's
// working folder, to compare with the kept copy.

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_file.hpp"
#include "peplink/config.hpp"
#include "support/api_harness.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using test::ApiHarness;
using test::ApiHarnessOptions;

// Built from the compile-time source directory, so the kept copies are found in the source tree
// whatever folder the test runs in.
fs::path kept_folder() { return fs::path(VANTORELLE_SOURCE_DIR) / "tests/server/data/api_bytes"; }

// Compares with the kept copy; on a difference, leaves the actual bytes
// beside the test for a look.
void expect_kept(const std::string& name, const std::string& actual) {
  const fs::path kept = kept_folder() / name;
  // A missing kept copy is compared as the text "(no kept copy)". The test then fails and writes
  // the actual bytes out, which gives a first copy to keep.
  const std::string expected = fs::exists(kept) ? test::read_file(kept) : std::string("(no kept copy)");
  if (actual == expected) return;
  // The actual bytes go under the working folder, not the source tree, so a failing run never
  // changes a kept copy.
  const fs::path left = fs::current_path() / "api_bytes_actual" / name;
  fs::create_directories(left.parent_path());
  test::write_file(left, actual);
  // ADD_FAILURE is not fatal, so the remaining comparisons in the same test still run and write
  // their own actual files.
  ADD_FAILURE() << name << " differs from " << kept << "; what was written is in " << left;
}

// Times stamped with the clock (connections, errors, events) as one mark.
std::string without_clock_times(const std::string& text) {
  // Matches a quoted UTC stamp with an optional fraction of a second. Each match becomes "<time>",
  // so stamps taken from the clock during the run compare equal. The regex is static and is
  // compiled only once.
  static const std::regex time(R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")re");
  return std::regex_replace(text, time, "\"<time>\"");
}

// Status line, content type and body, one answer per block.
std::string answer_text(const HttpResponse& res) {
  // Each block ends in a newline, so several answers can be joined into one kept file and still be
  // told apart.
  return test::status_line(res) + "\n" + std::string(res[http::field::content_type]) + "\n" + res.body() + "\n";
}

// Throws with the loader's display text. A broken fixture then fails the test while the harness is
// being built, before anything is compared.
MatrixState stored_fixture() {
  auto loaded = load_config(fs::path(VANTORELLE_SOURCE_DIR) / "tests/config/data/app_config.json");
  if (!loaded) throw std::runtime_error(loaded.error().display());
  return std::move(*loaded);
}

ApiHarnessOptions stored_fixture_options() {
  ApiHarnessOptions options;
  options.stored_config = stored_fixture();
  // The heartbeat stays off, so the only frames sent are the ones a test causes.
  return options.without_heartbeat();
}

class ApiBytesTest : public ::testing::Test {
 protected:
  // Built afresh for each test from the stored fixture, so no test sees another's changes.
  ApiHarness api{stored_fixture_options()};

  HttpResponse put(const std::string& target, const std::string& body) {
    // Every PUT through this helper is sent with a JSON content type.
    return api.request(http::verb::put, target, body, std::string("application/json"));
  }
};

TEST_F(ApiBytesTest, TheStoredStateAsAWebsocketFirstReceivesIt) {
  test::WsClient ws(api.endpoint());
  // The first frame a new websocket client receives is compared unmasked. ASSERT_TRUE stops the
  // test before an empty result is dereferenced.
  const auto first = ws.next();
  ASSERT_TRUE(first);
  expect_kept("stored_state.json", *first);
}

TEST_F(ApiBytesTest, TheStateWithEveryTableFilled) {
  const RelayTelemetry& t = api.state().telemetry;
  // The keys follow the forms the tables use: a site id, push_<station>:<slot>,
  // program_out_<station>, return_<site> and output_<station>.
  for (const char* key : {"site-1", "site-3", "push_vmix-1:1", "push_vmix-1:3", "program_out_vmix-1"}) {
    t.tracker.set_connected(key, true);
  }
  t.traffic.mark_connected("site-1");
  t.traffic.counter("site-1").add(1316);
  t.traffic.counter("site-1").add(188);
  // The largest 64-bit unsigned value. The kept copy shows whether the counter survives being
  // written in full.
  t.traffic.counter("return_site-2").add(18446744073709551615u);
  t.traffic.mark_connected("push_vmix-1:2");
  t.diagnostics.record_connected("site-1");
  t.diagnostics.record_disconnected("site-1");
  // Holds quotes, a newline, control bytes, DEL, non-ASCII bytes, a backslash and a slash, so the
  // kept copy fixes how each of them is escaped.
  t.diagnostics.record_error("push_vmix-1:2", "refused by \"studio\"\n\x01\x1f\x7f R\xC3\xA9gie \\ /");
  t.diagnostics.record_error("output_vmix-3", "no route");
  // The fields are round-trip time, lost packets and retransmitted packets, in that order.
  t.srt_stats.update("site-1", SrtSocketStatsEntry{12, 3, 5});
  t.srt_stats.update("push_vmix-1:3", SrtSocketStatsEntry{0, 0, 18446744073709551615u});
  t.srt_stats.update("return_site-1", SrtSocketStatsEntry{1, 2, 3});
  t.on_air.slate_started("return_site-1");
  t.on_air.slate_started("push_vmix-1:3");
  t.on_air.set_feed("output_vmix-2", FeedSource::source("site-1"));
  t.on_air.set_feed("output_vmix-3", FeedSource::program_out("vmix-1"));
  // A quote inside the linked serial tests escaping in the peplink link member.
  api.state().peplink_links.set("site-2", "SN \"2\"");

  const HttpResponse res = api.get("/api/state");
  EXPECT_EQ(test::status_line(res), "HTTP/1.1 200 OK");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  // Clock times are masked because connect, disconnect and error records are stamped while the
  // test runs.
  expect_kept("state.json", without_clock_times(res.body()));
}

TEST_F(ApiBytesTest, AddedRecordsAndTheSavedConfiguration) {
  const HttpResponse site =
      api.post_json("/api/sites", R"x({"name":"Nord \"Ost\" \u00e9\t","protocol":"Ndi","ndi_source_name":"PC (Cam 2)"})x");
  const HttpResponse station = api.post_json(
      "/api/stations", R"({"name":"Wall","host":"10.0.0.40","protocol":"Ndi","ndi_output_name":"Wall out",)"
                       R"("ndi_output_width":1280,"ndi_output_height":720})");
  // The array form gives the fields by position. Only a name and a host are given, so the other
  // members take their defaults.
  const HttpResponse srt_station = api.post_json("/api/stations", R"(["Backup","10.0.0.41"])");
  expect_kept("added.txt", answer_text(site) + answer_text(station) + answer_text(srt_station));

  // A passphrase set through the API is masked in the state and kept in the file.
  ASSERT_EQ(api.post_json("/api/sites/site-4/srt-config", R"({"latency_ms":250,"passphrase":"0123456789"})").result(),
            http::status::no_content);
  ASSERT_EQ(api.post_json("/api/gateway", R"({"addr":"10.1.2.3"})").result(), http::status::no_content);
  // The saved file is read as the last step, after the passphrase and the gateway changes, so both
  // are in it.
  expect_kept("saved_config.json", test::read_file(api.config_file()));
}

TEST_F(ApiBytesTest, SmallReplies) {
  api.state().events.push("Source Nord \"Ost\" connected");
  // An event with non-ASCII and control bytes checks how the events list escapes its texts.
  api.state().events.push("R\xC3\xA9gie\n\x02");
  std::string replies;
  for (const char* target : {"/api/version", "/api/update-check", "/api/external-ip", "/api/sites/site-1/ingest",
                             "/api/sites/nowhere/ingest", "/api/ndi/sources", "/api/events"}) {
    // Each answer follows its target on one line, so the kept file reads as pairs of request and
    // answer.
    replies += std::string(target) + "\n" + answer_text(api.get(target));
  }
  expect_kept("small_replies.txt", without_clock_times(replies));
}

TEST_F(ApiBytesTest, RefusalsAndErrors) {
  struct Request {
    http::verb method;
    std::string target;
    std::string body;
  };
  // Each request is built to fail for one reason. Examples are a site id given as a number, a
  // short array, a slot given as a string, an unknown station or source, a duplicate member, a
  // leading-zero octet, a port over 65535, a fractional latency, a short passphrase, a trailing
  // comma and a blank client id.
  const std::vector<Request> requests = {
      {http::verb::post, "/api/route", R"({"station_id":"vmix-1","slot":1,"source":{"RemoteSite":{"site_id":7}}})"},
      {http::verb::post, "/api/route", R"(["vmix-1",1])"},
      {http::verb::post, "/api/route", R"({"station_id":"vmix-1","slot":"1","source":"None"})"},
      {http::verb::post, "/api/route", R"({"station_id":"vmix-9","slot":1,"source":"None"})"},
      {http::verb::post, "/api/route", R"({"station_id":"vmix-1","slot":1,"source":"Elsewhere"})"},
      {http::verb::post, "/api/sites", R"({"name":"a","name":"b"})"},
      {http::verb::post, "/api/sites", R"({"protocol":"Srt"})"},
      {http::verb::post, "/api/sites", R"("North")"},
      {http::verb::post, "/api/stations", R"({"name":"x","host":"010.0.0.1"})"},
      {http::verb::post, "/api/stations/vmix-1/ports", R"({"slot_base_port":65536})"},
      {http::verb::post, "/api/stations/vmix-1/srt-config", R"({"latency_ms":1.5})"},
      {http::verb::post, "/api/stations/vmix-1/srt-config", R"({"passphrase":"short"})"},
      {http::verb::post, "/api/presets", R"({"id":"p","name":"n","actions":[["site-1"]]})"},
      {http::verb::post, "/api/gateway", R"({"addr":"gateway.local"})"},
      {http::verb::post, "/api/route", "{\"station_id\":\"vmix-1\",\"slot\":1,\"source\":\"None\"\n,}"},
      {http::verb::delete_, "/api/sites/site-9", ""},
      {http::verb::put, "/api/peplink/device-subnet", R"({"device_sn":"S","cidr":"nonsense"})"},
      {http::verb::put, "/api/peplink/credentials", R"({"client_id":" ","client_secret":"x"})"},
  };
  std::string answers;
  for (const Request& r : requests) {
    const auto content_type =
        r.body.empty() ? std::nullopt : std::optional<std::string>(std::string("application/json"));
    answers += std::string(http::to_string(r.method)) + " " + r.target + " " + r.body + "\n" +
               answer_text(api.request(r.method, r.target, r.body, content_type));
  }
  expect_kept("refusals.txt", answers);
}

TEST_F(ApiBytesTest, ThePeplinkStatusAndItsFile) {
  // The gateway keeps this file in the harness's data folder. Reading it before any change keeps
  // its default content.
  const fs::path file = api.data_folder() / "peplink_config.json";
  expect_kept("peplink_config_default.json", test::read_file(file));
  // Edits the file directly, not through the API. The PUTs that follow must keep these credentials
  // while they add subnets.
  ASSERT_TRUE(PeplinkConfig::update(file, [](PeplinkConfig& c) {
    c.client_id = " id \"1\" ";
    c.client_secret = "s\xC3\xA9kr\xC3\xA9t";
  }));
  ASSERT_EQ(put("/api/peplink/device-subnet", R"({"device_sn":"S2","cidr":"10.0.1.7/24"})").result(),
            http::status::no_content);
  ASSERT_EQ(put("/api/peplink/device-subnet", R"({"device_sn":"A\u00e9","cidr":"fd00::/64"})").result(),
            http::status::no_content);
  expect_kept("peplink_config.json", test::read_file(file));

  PeplinkDevice a;
  a.sn = "S1";
  a.name = "Truck <1> \"A\"";
  a.online = true;
  a.uptime_secs = 18446744073709551615u;
  a.lan_ip = "192.168.50.1";
  a.id = 5;
  a.group_id = 6;
  // Edge values for the number writer: the lowest int written as -2147483647 - 1 (2147483648 on
  // its own is not an int literal), NaN, a missing value, 1e21, 1e-7, negative zero and the
  // smallest subnormal double.
  a.wan_interfaces = {
      {"Cellular 1", "gobi", "Connected", RawCellularSignals{-85, 12.0, -2147483647 - 1, std::nan("")}},
      {"Cellular 2", "gobi", "Connected", RawCellularSignals{std::nullopt, 0.1, 2147483647, -7.25}},
      {"Cellular 3", "gobi", "", RawCellularSignals{0, 1e21, 0, 1e-7}},
      {"Cellular 4", "gobi", "", RawCellularSignals{0, 123456789.125, 0, -0.0}},
      {"Cellular 5", "gobi", "", RawCellularSignals{0, 1e15, 0, 5e-324}},
      {"WAN", "ethernet", "Disconnected", std::nullopt}};
  a.clients = {{"aa", "192.168.50.10", std::nullopt, "Axis", "wired", "Camera", true, "now"},
               {"bb", "192.168.50.11", "Cam\tB", std::nullopt, "wifi", "", false, "2025-03-01 08:00"}};
  // The second tunnel leaves every optional field empty except one, which is set to the largest
  // 64-bit value.
  a.tunnels = {{"Cellular 1", "ACTIVE", 41u, 5u, std::nullopt, 0u},
               {"", "", std::nullopt, std::nullopt, 18446744073709551615u, std::nullopt}};
  PeplinkDevice b;
  b.sn = "S2";
  b.name = "Van";
  // A leading-zero address is kept as a plain string here, so the status reply carries it as text.
  b.lan_ip = "192.168.050.1";
  PeplinkDevice c;
  c.sn = "A\xC3\xA9";
  c.name = "";
  api.state().peplink->publish(
      PeplinkSnapshot{{a, b, c}, "Peplink InControl2 returned 500: x", *parse_rfc3339("2025-03-01T08:15:30.250Z")});
  expect_kept("peplink_status.json", api.get("/api/peplink/status").body());
}

}  // namespace
}  // namespace vantorelle
