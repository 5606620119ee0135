// The /api/peplink routes through the real router, against a stand-in for
// the InControl2 API on loopback.

#include "server/peplink.hpp"

#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peplink/config.hpp"
#include "support/api_harness.hpp"
#include "support/fake_incontrol2.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

using test::ApiHarness;
using test::ApiHarnessOptions;
using test::CannedReply;
using test::FakeInControl2;
using test::status_line;

// The whole status body when there is no config file and no poll has run. Tests compare it as a
// string, so the key order matters.
constexpr const char* kEmptyStatus =
    R"({"configured":false,"client_id":null,"last_poll_at":null,"last_error":null,"devices":[]})";

HttpResponse put(ApiHarness& api, const std::string& target, const std::string& body) {
  return api.request(http::verb::put, target, body, std::string("application/json"));
}

// Builds the body with nlohmann, so tabs and non-ASCII blanks such as U+3000 arrive correctly
// escaped.
std::string credentials(const std::string& id, const std::string& secret) {
  return nlohmann::json{{"client_id", id}, {"client_secret", secret}}.dump();
}

std::filesystem::path config_file(ApiHarness& api) { return api.data_folder() / "peplink_config.json"; }

TEST(PeplinkRoutesTest, WithoutTheIntegration) {
  // Without the integration, status still answers 200 with the empty body, and every write is
  // refused.
  ApiHarness api(ApiHarnessOptions().without_heartbeat().without_peplink());
  HttpResponse status = api.get("/api/peplink/status");
  EXPECT_EQ(status_line(status), "HTTP/1.1 200 OK");
  EXPECT_EQ(status[http::field::content_type], "application/json");
  EXPECT_EQ(status.body(), kEmptyStatus);

  // The blank test comes first.
  HttpResponse blank = put(api, "/api/peplink/credentials", credentials(" ", "x"));
  // The blank check runs before the availability check, so blank credentials get 400 here, not
  // 503.
  EXPECT_EQ(status_line(blank), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(blank.body(), R"({"error":"client_id and client_secret are both required"})");
  for (const auto& [target, body] :
       {std::pair{"/api/peplink/credentials", credentials("id", "secret")},
        std::pair{"/api/peplink/device-subnet", std::string(R"({"device_sn":"S","cidr":"nonsense"})")}}) {
    // Even the invalid CIDR gets 503 and not a CIDR error, because availability is checked before
    // the body's values.
    HttpResponse refused = put(api, target, body);
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable") << target;
    EXPECT_EQ(refused[http::field::content_type], "application/json");
    EXPECT_EQ(refused.body(), R"({"error":"Peplink integration is not available on this install"})");
  }
}

TEST(PeplinkRoutesTest, StatusMergesTheLatestPollWithTheFile) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  EXPECT_EQ(api.get("/api/peplink/status").body(), kEmptyStatus);

  PeplinkConfig config;
  // Surrounding spaces are kept: the status repeats " id " exactly as stored.
  config.client_id = " id ";
  config.client_secret = "secret";
  config.device_subnets = {{"S2", "10.0.1.7/24"}, {"S9", "10.9.0.0/16"}};
  ASSERT_TRUE(config.save(config_file(api)));

  PeplinkDevice a;
  a.sn = "S1";
  a.name = "Truck <1>";
  a.online = true;
  a.uptime_secs = 90061;
  a.lan_ip = "192.168.50.1";
  a.id = 5;
  a.group_id = 6;
  // A NaN rsrq comes out as null, and sinr keeps its decimal as 12.0.
  a.wan_interfaces = {{"Cellular 1", "gobi", "Connected", RawCellularSignals{-85, 12.0, -110, std::nan("")}}};
  a.clients = {{"aa", "192.168.50.10", std::nullopt, "Axis", "wired", "Camera", true, "now"}};
  a.tunnels = {{"Cellular 1", "ACTIVE", 41u, 5u, std::nullopt, 0u}};
  PeplinkDevice b;
  b.sn = "S2";
  b.name = "Van";
  b.lan_ip = "192.168.050.1";
  const UtcTime at = *parse_rfc3339("2025-03-01T08:15:30.250Z");
  // The poll error is shown as last_error while the devices of the same poll are still listed.
  api.state().peplink->publish(PeplinkSnapshot{{a, b}, "Peplink InControl2 returned 500: x", at});

  EXPECT_EQ(api.get("/api/peplink/status").body(),
            R"({"configured":true,"client_id":" id ","last_poll_at":"2025-03-01T08:15:30.250Z",)"
            R"("last_error":"Peplink InControl2 returned 500: x","devices":[)"
            R"({"sn":"S1","name":"Truck <1>","online":true,"uptime_secs":90061,"lan_ip":"192.168.50.1",)"
            R"("configured_cidr":null,"suggested_cidr":"192.168.50.0/24",)"
            R"("wan_interfaces":[{"name":"Cellular 1","conn_type":"gobi","status":"Connected",)"
            R"("signal":{"rssi":-85,"sinr":12.0,"rsrp":-110,"rsrq":null}}],)"
            R"("clients":[{"mac":"aa","ip":"192.168.50.10","name":null,"manufacturer":"Axis",)"
            R"("connection_type":"wired","client_type_desc":"Camera","active":true,"last_seen":"now"}],)"
            R"("tunnels":[{"wan_name":"Cellular 1","state":"ACTIVE","rtt_ms":41,"rx_bytes":5,"tx_bytes":null,)"
            R"("loss_packets":0}]},)"
            R"({"sn":"S2","name":"Van","online":false,"uptime_secs":0,"lan_ip":"192.168.050.1",)"
            R"("configured_cidr":"10.0.1.7/24","suggested_cidr":null,"wan_interfaces":[],"clients":[],)"
            R"("tunnels":[]}]})");

  // The file is read on every request: a broken one reads as the default.
  test::write_file(config_file(api), "{broken");
  // An unreadable file turns off configured and the stored subnets, but both polled devices still
  // appear.
  const nlohmann::json broken = nlohmann::json::parse(api.get("/api/peplink/status").body());
  EXPECT_EQ(broken["configured"], false);
  EXPECT_EQ(broken["devices"][1]["configured_cidr"], nullptr);
  EXPECT_EQ(broken["devices"].size(), 2u);
}

TEST(PeplinkRoutesTest, SuggestedSubnetOnlyForStrictDottedDecimal) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"192.168.50.1", "192.168.50.0/24"}, {"10.0.0.255", "10.0.0.0/24"}, {"0.0.0.0", "0.0.0.0/24"},
      {"192.168.050.1", std::nullopt},     {"fd00::1", std::nullopt},     {std::nullopt, std::nullopt},
      {" 10.0.0.1", std::nullopt},         {"10.0.0.1/24", std::nullopt}, {"256.1.1.1", std::nullopt},
      {"10.0.0", std::nullopt},            {"", std::nullopt},
  };
  for (const auto& [lan_ip, suggested] : cases) EXPECT_EQ(suggested_cidr(lan_ip), suggested) << lan_ip.value_or("null");
}

TEST(PeplinkRoutesTest, BlankMeansUnicodeWhiteSpaceOnly) {
  // Blank covers Unicode white space beyond ASCII: no-break space, ideographic space, line
  // separator, next line and hair space.
  for (const char* blank : {"", " ", "\t\n\r\v\f", "\u00a0", "\u3000 \u2028", "\u0085", "\u200a"}) {
    EXPECT_TRUE(is_blank_text(blank)) << blank;
  }
  // Zero-width space and the byte-order mark are not white space, so text made of them is not
  // blank.
  for (const char* text : {"x", " x ", "\u200b", "\ufeff", "-"}) EXPECT_FALSE(is_blank_text(text)) << text;
}

// fake is declared before api, so it already exists when api is built with its base URL; members
// are initialised in declaration order.
class PeplinkCredentialsTest : public ::testing::Test {
 protected:
  FakeInControl2 fake;
  ApiHarness api{ApiHarnessOptions().without_heartbeat().with_incontrol2(fake.base_url())};
};

TEST_F(PeplinkCredentialsTest, BlankCredentialsAreRefusedBeforeAnyRequest) {
  const std::string before = test::read_file(config_file(api));
  for (const auto& body : {credentials("", "x"), credentials("id", ""), credentials("\u3000", "x"),
                           credentials("id", " \t "), credentials("id", "\u00a0")}) {
    HttpResponse res = put(api, "/api/peplink/credentials", body);
    EXPECT_EQ(status_line(res), "HTTP/1.1 400 Bad Request") << body;
    EXPECT_EQ(res.body(), R"({"error":"client_id and client_secret are both required"})");
  }
  // None of the refusals sends a request to the fake, and the file stays byte-for-byte the same.
  EXPECT_EQ(fake.total_requests(), 0u);
  EXPECT_EQ(test::read_file(config_file(api)), before);
}

TEST_F(PeplinkCredentialsTest, ValidCredentialsArePassTestedAndSavedAsTyped) {
  ASSERT_TRUE(set_device_subnet(config_file(api), "S1", "10.0.0.0/8"));
  HttpResponse res = put(api, "/api/peplink/credentials", credentials(" my id ", "\tsecret "));
  EXPECT_EQ(status_line(res), "HTTP/1.1 204 No Content");
  EXPECT_EQ(res.body(), "");
  // One whole pass with the texts as received.
  EXPECT_EQ(fake.request_lines(), (std::vector<std::string>{"POST /api/oauth2/token", "GET /rest/o",
                                                            "GET /rest/o/org-1/d?has_status=true"}));
  // The form encoding keeps the values untrimmed: spaces become + and the tab becomes %09.
  EXPECT_EQ(fake.requests().at(0).body, "client_id=+my+id+&client_secret=%09secret+&grant_type=client_credentials");
  // The file is written with two-space indents and no trailing newline.
  EXPECT_EQ(test::read_file(config_file(api)),
            "{\n  \"client_id\": \" my id \",\n  \"client_secret\": \"\\tsecret \",\n  \"device_subnets\": {\n"
            "    \"S1\": \"10.0.0.0/8\"\n  }\n}");
  // Only the owner may read or write the file that holds the secret.
  EXPECT_EQ(test::mode_of(config_file(api)), 0600u);
  // Nothing of the check is published, and nothing goes to the event log.
  EXPECT_EQ(api.state().peplink->snapshot(), PeplinkSnapshot{});
  EXPECT_TRUE(api.state().events.snapshot().empty());
  const nlohmann::json status = nlohmann::json::parse(api.get("/api/peplink/status").body());
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["client_id"], " my id ");
  // The secret never appears anywhere in the status body.
  EXPECT_EQ(api.get("/api/peplink/status").body().find("secret"), std::string::npos);
}

TEST_F(PeplinkCredentialsTest, SavingTheSameCredentialsAgainGivesThePollANewToken) {
  fake.fresh_token_each_time();
  // With an hour between passes, no timed pass falls inside the test, so every device listing here
  // follows a save.
  start_peplink_poll(api.state(), std::chrono::hours(1));
  const auto device_lists = [&] { return fake.server().hits("/rest/o/org-1/d"); };
  // The check takes tok-1, the poll that follows tok-2.
  ASSERT_EQ(put(api, "/api/peplink/credentials", credentials("id", "secret")).result(), http::status::no_content);
  ASSERT_TRUE(test::eventually([&] { return device_lists() == 2; }));
  // The fake numbers its tokens in the order they are asked for: tok-1 for the check, tok-2 for
  // the poll.
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer tok-2");
  // Saved again unchanged (an operator's way out of a token the service
  // no longer takes): the check takes tok-3, and the poll drops tok-2.
  ASSERT_EQ(put(api, "/api/peplink/credentials", credentials("id", "secret")).result(), http::status::no_content);
  ASSERT_TRUE(test::eventually([&] { return device_lists() == 4; }));
  // The poll asked for tok-4 instead of reusing tok-2, so four tokens were asked for in all.
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer tok-4");
  EXPECT_EQ(fake.token_requests(), 4u);
}

TEST_F(PeplinkCredentialsTest, AFailedCheckSavesNothingAndSaysWhy) {
  const std::string before = test::read_file(config_file(api));
  // A refused token request is reported with its status and body word for word, and the file stays
  // untouched.
  fake.token(CannedReply{.status = 401, .body = R"({"error":"invalid_client"})"});
  HttpResponse res = put(api, "/api/peplink/credentials", credentials("id", "wrong"));
  EXPECT_EQ(status_line(res), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(nlohmann::json::parse(res.body())["error"],
            R"(Peplink InControl2 returned 401: {"error":"invalid_client"})");
  EXPECT_EQ(test::read_file(config_file(api)), before);

  fake.token_json(R"({"access_token":"t","expires_in":3600})");
  // The token is fine this time, but the device list does not decode, so the check fails and still
  // nothing is saved.
  fake.devices_json("not json");
  res = put(api, "/api/peplink/credentials", credentials("id", "right"));
  EXPECT_EQ(res.body(), R"({"error":"Peplink InControl2 request failed: error decoding response body"})");
  EXPECT_EQ(test::read_file(config_file(api)), before);
}

TEST_F(PeplinkCredentialsTest, AFailedSaveIsAnApiErrorWithStatusZero) {
  // A directory in the file's place makes the save fail. The credentials route reports this as an
  // InControl2 error with status 0, while the subnet route gives the bare I/O text.
  std::filesystem::remove(config_file(api));
  std::filesystem::create_directory(config_file(api));
  HttpResponse res = put(api, "/api/peplink/credentials", credentials("id", "secret"));
  EXPECT_EQ(status_line(res), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(res.body(), R"({"error":"Peplink InControl2 returned 0: Is a directory"})");

  res = put(api, "/api/peplink/device-subnet", R"({"device_sn":"S","cidr":"10.0.0.0/8"})");
  EXPECT_EQ(status_line(res), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(res.body(), R"({"error":"Is a directory"})");
}

TEST_F(PeplinkCredentialsTest, AnUnreadableFileRefusesSubnetsUntilTheCredentialsAreEnteredAgain) {
  // The trailing comma makes the file unreadable, and the refusal names where the parser stopped.
  const std::string hand_edited = R"({"client_id":"id","client_secret":"secret",})";
  test::write_file(config_file(api), hand_edited);
  HttpResponse refused = put(api, "/api/peplink/device-subnet", R"({"device_sn":"S1","cidr":"10.0.0.0/8"})");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused[http::field::content_type], "application/json");
  EXPECT_EQ(nlohmann::json::parse(refused.body())["error"],
            "peplink_config.json could not be read (trailing comma at line 1 column 44), so nothing was saved: "
            "writing over it would lose what it holds. Mend the file, or enter the InControl2 credentials again");
  // The refused save leaves the hand-edited text exactly as it was.
  EXPECT_EQ(test::read_file(config_file(api)), hand_edited);

  // The credentials entered again make a new file; the old one stays beside.
  EXPECT_EQ(put(api, "/api/peplink/credentials", credentials("id", "secret")).result(), http::status::no_content);
  EXPECT_EQ(PeplinkConfig::load_or_default(config_file(api)).client_secret, "secret");
  EXPECT_EQ(put(api, "/api/peplink/device-subnet", R"({"device_sn":"S1","cidr":"10.0.0.0/8"})").result(),
            http::status::no_content);
  std::size_t kept = 0;
  // Exactly one copy named with the unreadable- prefix holds the old bytes unchanged.
  for (const auto& entry : std::filesystem::directory_iterator(api.data_folder())) {
    if (entry.path().filename().string().starts_with("peplink_config.json.unreadable-")) {
      ++kept;
      EXPECT_EQ(test::read_file(entry.path()), hand_edited);
    }
  }
  EXPECT_EQ(kept, 1u);
}

TEST_F(PeplinkCredentialsTest, DeviceSubnetsAreSavedAsReceived) {
  struct Case {
    const char* body;
    const char* status;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"device_sn":"S1","cidr":"10.0.1.7/24"})", "HTTP/1.1 204 No Content", ""},
      {R"({"device_sn":"","cidr":"fd00::/8"})", "HTTP/1.1 204 No Content", ""},
      {R"({"device_sn":"S1","cidr":""})", "HTTP/1.1 400 Bad Request", R"({"error":"'' is not a valid CIDR"})"},
      {R"({"device_sn":"S1","cidr":" 10.0.1.0/24"})", "HTTP/1.1 400 Bad Request",
       R"({"error":"' 10.0.1.0/24' is not a valid CIDR"})"},
      {R"({"device_sn":"S1","cidr":"10.0.1.0/33"})", "HTTP/1.1 400 Bad Request",
       R"({"error":"'10.0.1.0/33' is not a valid CIDR"})"},
  };
  for (const Case& c : cases) {
    HttpResponse res = put(api, "/api/peplink/device-subnet", c.body);
    EXPECT_EQ(status_line(res), c.status) << c.body;
    EXPECT_EQ(res.body(), c.answer) << c.body;
  }
  const PeplinkConfig saved = PeplinkConfig::load_or_default(config_file(api));
  // Only the two accepted cases are stored, and the map's ordering puts the empty serial before
  // S1.
  EXPECT_EQ(saved.device_subnets, (std::map<std::string, std::string>{{"", "fd00::/8"}, {"S1", "10.0.1.7/24"}}));

  // Bodies that are not the route's record are the HTTP layer's to refuse.
  EXPECT_EQ(status_line(put(api, "/api/peplink/device-subnet", R"({"device_sn":"S1"})")),
            "HTTP/1.1 422 Unprocessable Entity");
  // Credentials sent as text/plain are refused before the route sees them.
  EXPECT_EQ(status_line(api.request(http::verb::put, "/api/peplink/credentials", credentials("a", "b"),
                                    std::string("text/plain"))),
            "HTTP/1.1 415 Unsupported Media Type");
}

}  // namespace
}  // namespace vantorelle
