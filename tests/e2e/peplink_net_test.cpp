// The Peplink integration through the real binary: credentials entered over
// the API, the poll against a stand-in for InControl2 on loopback
// (VANTORELLE_INCONTROL2_URL), the status the dashboard reads, a site linked
// to the router its feed comes through, and a shutdown while InControl2
// hangs.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_incontrol2.hpp"
#include "support/gateway_process.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_program_data.hpp"
#include "support/state_frames.hpp"

namespace vantorelle::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// A distinctive secret, so any leak shows as a plain substring match in logs, replies, state
// frames and the requests the fake saw.
constexpr const char* kSecret = "Zq8-very-private-secret";

// Serializes the body with dump() and returns the optional reply, so callers can first assert that
// any reply came at all.
std::optional<HttpReply> put(std::string_view target, const json& body) {
  return http_request(kGatewayPort, "PUT", target, body.dump());
}

// No reply or a non-200 status gives a null json, and a body that fails to parse gives a discarded
// value instead of throwing.
json status() {
  const auto reply = http_get(kGatewayPort, "/api/peplink/status");
  if (!reply || reply->status != 200) return json();
  return json::parse(reply->body, nullptr, false);
}

// One router online with a cellular link, a client and a tunnel; one offline.
void script_account(FakeInControl2& fake) {
  fake.devices_json(R"({"data":[
    {"id":101,"group_id":7,"sn":"SN-A","name":"Truck A","onlineStatus":"ONLINE","uptime":90061,"client_count":1,
     "interfaces":[{"name":"Cellular 1","type":"gobi","status":"Connected",
                    "cellular_signals":{"rssi":-71,"sinr":12,"rsrp":-98,"rsrq":-9.5}}],
     "route_info":{"lan":[{"ip":"192.168.50.1"}]}},
    {"id":102,"group_id":7,"sn":"SN-B","name":"Van B","onlineStatus":"OFFLINE"}]})");
  // Keyed by group 7 and device 101, the ids from the device list; the null manufacturer must come
  // through as null.
  fake.clients(7, 101, CannedReply{.body = R"({"data":[{"mac":"00:1a:2b:3c:4d:5e","ip":"192.168.50.20",
    "name":"Encoder","manufacturer":null,"connection_type":"Ethernet","client_type_desc":"Client",
    "active":true,"last_seen":"2025-03-01 08:00:00"}]})"});
  // The status reports this nested entry as wan_name Cellular 1 with rtt_ms 48, taking the single
  // element of each rx, tx and loss array as rx_bytes, tx_bytes and loss_packets.
  fake.tunnels(7, 101, CannedReply{.body = R"({"resp_code":"SUCCESS","data":[{"tunnel_stat_list":{"1":{"2":
    {"name":"Cellular 1","state":"ACTIVE","rtt":48,"rx":[1073741824],"tx":[2048],"loss":[3]}}}}]})"});
}

// Each test gets its own program data folder, DesktopStandIns binaries and fake InControl2, all
// made before the gateway is started from options().
class PeplinkGateway : public ::testing::Test {
 protected:
  GatewayOptions options() const {
    // Sets VANTORELLE_INCONTROL2_URL to the fake's base URL, so every InControl2 request the
    // gateway makes reaches fake_.
    return GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), {{"VANTORELLE_INCONTROL2_URL", fake_.base_url()}}};
  }
  fs::path config_file() const { return program_data_.data_folder() / "peplink_config.json"; }
  // The folder is created first because tests write the file before any gateway has run.
  void write_config(const std::string& text) {
    fs::create_directories(program_data_.data_folder());
    write_file(config_file(), text);
  }

  ScopedProgramData program_data_;
  DesktopStandIns stand_ins_;
  FakeInControl2 fake_;
};

TEST_F(PeplinkGateway, CredentialsFromTheApiBringTheRoutersAndTheSecretNeverLeaves) {
  script_account(fake_);
  GatewayProcess gateway(options());
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
  StateFrames dashboard(kGatewayPort);
  // Before any credentials exist, the status reports unconfigured, with null fields and no
  // devices.
  EXPECT_EQ(status(), json::parse(R"({"configured":false,"client_id":null,"last_poll_at":null,"last_error":null,
                                       "devices":[]})"));

  // Wrong credentials: the service's answer, never the secret it echoed.
  fake_.token(CannedReply{.status = 401, .body = std::string("unknown client, client_secret=") + kSecret});
  auto refused = put("/api/peplink/credentials", {{"client_id", "op"}, {"client_secret", kSecret}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  // The service's refusal becomes a 400 carrying its status and body, with the secret replaced by
  // eight asterisks.
  EXPECT_EQ(refused->body, R"({"error":"Peplink InControl2 returned 401: unknown client, client_secret=********"})");

  fake_.token_json(R"({"access_token":"tok-1","expires_in":3600})");
  // The spaces around the id are kept: the file and the status both show " op " unchanged.
  auto saved = put("/api/peplink/credentials", {{"client_id", " op "}, {"client_secret", kSecret}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 204u) << saved->body;
  // The exact saved form: two-space indent, an empty device_subnets object and no trailing
  // newline.
  EXPECT_EQ(read_file(config_file()), std::string("{\n  \"client_id\": \" op \",\n  \"client_secret\": \"") + kSecret +
                                          "\",\n  \"device_subnets\": {}\n}");
  // The file holds the secret, so only the owner may read or write it.
  EXPECT_EQ(mode_of(config_file()), 0600u);

  // The saved credentials start a cycle at once.
  ASSERT_TRUE(eventually([] { return status().value("last_poll_at", json()).is_string(); }, 30s))
      << status().dump();
  // Fetched raw here to check the content type and the exact bytes, not just the parsed value.
  const auto reply = http_get(kGatewayPort, "/api/peplink/status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->content_type, "application/json");
  const std::string polled_at = json::parse(reply->body).at("last_poll_at");
  // A UTC timestamp with an optional fraction of 3, 6 or 9 digits, since the resolution may vary.
  EXPECT_TRUE(std::regex_match(polled_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)")))
      << polled_at;
  // Field order is fixed; sinr 12 comes back as 12.0 while rssi and rsrp stay integers, so the
  // floating and integer fields are told apart.
  EXPECT_EQ(reply->body,
            R"({"configured":true,"client_id":" op ","last_poll_at":")" + polled_at +
                R"(","last_error":null,"devices":[)"
                R"({"sn":"SN-A","name":"Truck A","online":true,"uptime_secs":90061,"lan_ip":"192.168.50.1",)"
                R"("configured_cidr":null,"suggested_cidr":"192.168.50.0/24","wan_interfaces":[{"name":"Cellular 1",)"
                R"("conn_type":"gobi","status":"Connected","signal":{"rssi":-71,"sinr":12.0,"rsrp":-98,"rsrq":-9.5}}],)"
                R"("clients":[{"mac":"00:1a:2b:3c:4d:5e","ip":"192.168.50.20","name":"Encoder","manufacturer":null,)"
                R"("connection_type":"Ethernet","client_type_desc":"Client","active":true,)"
                R"("last_seen":"2025-03-01 08:00:00"}],"tunnels":[{"wan_name":"Cellular 1","state":"ACTIVE",)"
                R"("rtt_ms":48,"rx_bytes":1073741824,"tx_bytes":2048,"loss_packets":3}]},)"
                R"({"sn":"SN-B","name":"Van B","online":false,"uptime_secs":0,"lan_ip":null,"configured_cidr":null,)"
                R"("suggested_cidr":null,"wan_interfaces":[],"clients":[],"tunnels":[]}]})");

  // The CIDR keeps its host bits (.7), and the link is stored against the serial number, not the
  // numeric id.
  auto subnet = put("/api/peplink/device-subnet", {{"device_sn", "SN-A"}, {"cidr", "10.0.1.7/24"}});
  ASSERT_TRUE(subnet);
  EXPECT_EQ(subnet->status, 204u);
  EXPECT_EQ(status()["devices"][0]["configured_cidr"], "10.0.1.7/24");
  // Configuring a subnet does not replace the suggestion derived from the LAN IP.
  EXPECT_EQ(status()["devices"][0]["suggested_cidr"], "192.168.50.0/24");

  // The secret went to the token requests' bodies and nowhere else.
  for (const SeenRequest& r : fake_.requests()) {
    // Only the token endpoint may see the secret, and only in its body.
    const bool token_request = r.target == "/api/oauth2/token";
    EXPECT_EQ(r.body.find(kSecret) != std::string::npos, token_request) << r.method << " " << r.target;
    // No header of any request may carry it, the token request included.
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
  }
  // Every text the gateway exposes: its log, stored state, event list and the status reply.
  std::vector<std::string> seen_outside = {gateway.log_text(), http_get(kGatewayPort, "/api/state")->body,
                                           http_get(kGatewayPort, "/api/events")->body, reply->body};
  // The stored state, then at least one broadcast.
  ASSERT_TRUE(eventually([&] { return dashboard.frames().size() >= 2; }, 10s));
  // Adds each state frame the dashboard socket received, so broadcasts are checked too.
  for (const std::string& frame : dashboard.frames()) seen_outside.push_back(frame);
  for (const std::string& text : seen_outside) EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

TEST_F(PeplinkGateway, AUdpSiteFedFromADevicesSubnetShowsThatDevice) {
  script_account(fake_);
  write_config(R"({"client_id":"op","client_secret":"s","device_subnets":{"SN-A":"127.0.0.2/32","SN-B":"127.0.0.3/32"}})");
  GatewayProcess gateway(options());
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
  // Saved before the start: the first cycle runs at once.
  ASSERT_TRUE(eventually([] { return status().value("last_poll_at", json()).is_string(); }, 30s)) << status().dump();

  // The first site created gets the id site-1, which the state pointer below relies on.
  auto site = http_request(kGatewayPort, "POST", "/api/sites", R"({"name":"Field","protocol":"UdpMpegTs"})");
  ASSERT_TRUE(site);
  ASSERT_EQ(site->status, 201u) << site->body;

  asio::io_context io;
  asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0));
  std::string packet(188 * 7, '\xFF');
  // Seven 188-byte MPEG-TS packets, each starting with the 0x47 sync byte, filled with 0xFF.
  for (std::size_t i = 0; i < packet.size(); i += 188) packet[i] = 0x47;
  const asio::ip::udp::endpoint ingest(asio::ip::make_address_v4("127.0.0.1"), kFirstSiteIngestPort);
  EXPECT_TRUE(eventually(
      [&] {
        // Sent again on every check, because datagrams sent before the site's listener is up are
        // simply lost.
        sender.send_to(asio::buffer(packet), ingest);
        return gateway_state().value("/remote_sites/site-1/peplink_device_sn"_json_pointer, json()) == "SN-A";
      },
      30s))
      << gateway_state().dump(1);
  EXPECT_TRUE(eventually(
      [] {
        // The event names the device by its name from the device list, not by its serial number.
        return http_get(kGatewayPort, "/api/events")->body.find("connected via Peplink device Truck A") !=
               std::string::npos;
      },
      10s))
      << http_get(kGatewayPort, "/api/events")->body;
}

TEST_F(PeplinkGateway, StopsAtOnceWhileInControl2Hangs) {
  // Saved credentials make the gateway poll at once after starting.
  write_config(R"({"client_id":"op","client_secret":"s"})");
  // The token reply is held for an hour, so every token request hangs until the gateway gives it
  // up.
  fake_.token(CannedReply{.body = R"({"access_token":"t","expires_in":3600})", .delay = 1h});
  GatewayProcess gateway(options());
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
  // The poll hangs on its token, and so does a credential check.
  ASSERT_TRUE(eventually([&] { return fake_.token_requests() == 1; }, 30s));
  // Run on its own thread, because this PUT blocks while the gateway waits on its own token
  // request.
  auto check = std::async(std::launch::async, [] {
    return put("/api/peplink/credentials", {{"client_id", "op"}, {"client_secret", "other"}});
  });
  // Two hung transfers are now in flight: the poll's and the credential check's.
  ASSERT_TRUE(eventually([&] { return fake_.token_requests() == 2; }, 30s));

  // A gateway that waited for the two transfers would end no sooner than
  // their 15 s time limit after the second began, just before the signal;
  // short of that, a saturated machine may take its time to wind down.
  gateway.send_signal(SIGTERM);
  const auto exited = gateway.wait_for_exit(12s);
  ASSERT_TRUE(exited) << "still running 12 s after SIGTERM\n" << gateway.describe();
  // Hung transfers must not turn the shutdown into a failure exit.
  EXPECT_EQ(describe(*exited), "exit code 0") << gateway.describe();
  // The PUT thread must end (whatever reply it got) before its future goes out of scope.
  check.wait();
  // Nothing was published or reported for the abandoned transfers.
  EXPECT_EQ(gateway.log_text().find("poll failed"), std::string::npos) << gateway.log_text();
}

}  // namespace
}  // namespace vantorelle::test
