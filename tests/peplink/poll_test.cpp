/*
 * Tests for InControlClient::poll_devices, run against a FakeInControl2 server, plus direct tests
 * of build_device_records and collect_tunnel_stats. Each test sets canned replies before polling.
 * It then compares the request lines the server saw, the log lines left behind, and the device
 * records returned. A failed token, organisation or device-list step fails the whole poll. A
 * failed per-device client or tunnel fetch only adds a log line and leaves that device's list
 * empty.
 */
#include "peplink/poll.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_incontrol2.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

using test::CannedReply;
using test::FakeInControl2;

// Each test gets a new program data scope and a new server. client() builds a new InControlClient
// aimed at the server's base URL every time it is called.
class PollPassTest : public ::testing::Test {
 protected:
  InControlClient client() const { return InControlClient("id", "secret", fake.base_url()); }

  test::ScopedProgramData program_data;
  FakeInControl2 fake;
};

// Four devices: id 0 (online, with clients), offline with clients, online
// without clients, online with a client list that answers 500.
constexpr const char* kFourDevices = R"({"data":[
  {"id":0,"group_id":2,"sn":"S1","name":"Alpha","onlineStatus":"ONLINE","client_count":3,"uptime":5},
  {"id":11,"group_id":2,"sn":"S2","name":"Bravo","onlineStatus":"OFFLINE","client_count":2,
   "route_info":{"lan":[{"ip":"192.168.50.1"},{"ip":"10.9.9.9"}]}},
  {"id":12,"group_id":2,"sn":"S3","name":"Charlie","onlineStatus":"ONLINE","client_count":0,
   "interfaces":[{"name":"Cellular 1","type":"gobi","status":"Connected","cellular_signals":{"rssi":-85,"sinr":12}},
                 {"name":"WAN","status":"Disconnected"}]},
  {"id":13,"group_id":2,"sn":"S4","name":"Delta\nline","onlineStatus":"ONLINE","client_count":5}]})";

// The request lines show when per-device calls happen. Alpha has id 0 and gets none. Bravo is
// offline with a nonzero client_count and gets only a client list. Charlie is online with
// client_count 0 and gets only tunnel stats. Delta is online with clients and gets both.
TEST_F(PollPassTest, FourDevicesMakeTheRequestsInOrderAndLogTheirFailures) {
  fake.devices_json(kFourDevices);
  fake.clients(2, 11, CannedReply{.body = R"({"data":[
      {"mac":"aa","ip":"192.168.50.10","name":"","manufacturer":"Axis","connection_type":"wired",
       "client_type_desc":"Camera","active":true,"last_seen":"2025-03-01 08:00:00"},
      {"mac":"bb","ip":"192.168.50.11","name":" ","connection_type":"wifi","client_type_desc":"Phone",
       "active":false,"last_seen":"yesterday"}]})"});
  // The second data entry is an empty object. It adds no tunnels, so Charlie ends with the single
  // tunnel from the first entry.
  fake.tunnels(2, 12, CannedReply{.body = R"({"resp_code":"SUCCESS","data":[
      {"tunnel_stat_list":{"x":{"y":{"name":"Cellular 1","state":"ACTIVE","rtt":41,"rx":[5,9],"tx":[],"loss":[0]}}}},
      {}]})"});
  // The 500 on Delta's client list and the lowercase "success" resp_code each add a log line.
  // Neither one fails the poll.
  fake.clients(2, 13, CannedReply{.status = 500, .body = "oops"});
  fake.tunnels(2, 13, CannedReply{.body = R"({"resp_code":"success"})"});

  auto devices = client().poll_devices();
  ASSERT_TRUE(devices) << devices.error().display();

  // The organisation id org-1 in each path comes from the server's organisation reply. A poll
  // always starts with a token POST and the organisation list.
  EXPECT_EQ(fake.request_lines(), (std::vector<std::string>{
                                      "POST /api/oauth2/token",
                                      "GET /rest/o",
                                      "GET /rest/o/org-1/d?has_status=true",
                                      "GET /rest/o/org-1/g/2/d/11/client",
                                      "GET /rest/o/org-1/g/2/d/12/pepvpn/tunnel_stat",
                                      "GET /rest/o/org-1/g/2/d/13/client",
                                      "GET /rest/o/org-1/g/2/d/13/pepvpn/tunnel_stat",
                                  }));
  // The device name is written with its newline escaped as backslash-n, so each failure stays on
  // one log line. The tunnel message names the device by numeric id, not by name.
  EXPECT_EQ(test::log_lines(), (std::vector<std::string>{
                                   "peplink: failed to fetch connected clients for device Delta\\nline (S4): Peplink "
                                   "InControl2 returned 500: oops",
                                   "peplink: tunnel stat request for device 13 returned non-success resp_code success",
                               }));

  ASSERT_EQ(devices->size(), 4u);
  const PeplinkDevice& alpha = (*devices)[0];
  EXPECT_EQ(alpha.sn, "S1");
  EXPECT_TRUE(alpha.online);
  EXPECT_EQ(alpha.uptime_secs, 5u);
  // Alpha's client_count is 3, but id 0 got no client request, so its client and tunnel lists stay
  // empty.
  EXPECT_TRUE(alpha.clients.empty());
  EXPECT_TRUE(alpha.tunnels.empty());

  const PeplinkDevice& bravo = (*devices)[1];
  EXPECT_FALSE(bravo.online);
  EXPECT_EQ(bravo.lan_ip, "192.168.50.1");
  EXPECT_EQ(bravo.id, 11u);
  EXPECT_EQ(bravo.group_id, 2u);
  // An empty client name becomes nullopt, while a single space is kept as is. A missing
  // manufacturer also becomes nullopt.
  EXPECT_EQ(bravo.clients, (std::vector<ConnectedClient>{
                               {"aa", "192.168.50.10", std::nullopt, "Axis", "wired", "Camera", true,
                                "2025-03-01 08:00:00"},
                               {"bb", "192.168.50.11", " ", std::nullopt, "wifi", "Phone", false, "yesterday"},
                           }));
  EXPECT_TRUE(bravo.tunnels.empty());

  const PeplinkDevice& charlie = (*devices)[2];
  EXPECT_EQ(charlie.lan_ip, std::nullopt);
  // A missing interface type becomes an empty string and missing cellular_signals become nullopt.
  // The signal integer 12 is read as the double 12.0.
  EXPECT_EQ(charlie.wan_interfaces,
            (std::vector<PeplinkWanInterface>{{"Cellular 1", "gobi", "Connected", RawCellularSignals{-85, 12.0, {}, {}}},
                                              {"WAN", "", "Disconnected", std::nullopt}}));
  // Each counter takes the first element of its list. For example, rx [5,9] gives 5, tx [] gives
  // nullopt and loss [0] gives 0.
  EXPECT_EQ(charlie.tunnels, (std::vector<PeplinkTunnel>{{"Cellular 1", "ACTIVE", 41u, 5u, std::nullopt, 0u}}));

  const PeplinkDevice& delta = (*devices)[3];
  EXPECT_TRUE(delta.clients.empty());
  EXPECT_TRUE(delta.tunnels.empty());
}

// Each case breaks one of the first three steps, and the request count shows where the poll
// stopped. Token decode failure stops at 1 request, organisations at 2 and devices at 3.
TEST_F(PollPassTest, TheFirstThreeStepsDecideTheOutcome) {
  struct Case {
    const char* what;
    void (*script)(FakeInControl2&);
    std::string error;
    std::size_t requests;
  };
  const Case cases[] = {
      {"token does not decode", [](FakeInControl2& f) { f.token_json(R"({"access_token":1,"expires_in":9})"); },
       "Peplink InControl2 request failed: error decoding response body", 1},
      {"organisations do not decode", [](FakeInControl2& f) { f.organizations(CannedReply{.body = "{\"data\":{}}"}); },
       "Peplink InControl2 request failed: error decoding response body", 2},
      {"devices do not decode",
       [](FakeInControl2& f) {
         // The second device's client_count is one past the 32-bit maximum, so the whole device
         // list fails to decode.
         f.devices_json(R"({"data":[{"sn":"a","name":"b"},{"sn":"c","name":"d","client_count":4294967296}]})");
       },
       "Peplink InControl2 request failed: error decoding response body", 3},
      {"no organisation", [](FakeInControl2& f) { f.organizations(CannedReply{.body = R"({"data":[]})"}); },
       "Peplink InControl2 returned 200: InControl2 returned no accessible organizations for these credentials", 2},
      {"device list refused", [](FakeInControl2& f) { f.devices(CannedReply{.status = 403, .body = "forbidden"}); },
       "Peplink InControl2 returned 403: forbidden", 3},
      // A 401 is asked once more with a new token first.
      {"device list refused every token", [](FakeInControl2& f) { f.devices(CannedReply{.status = 401, .body = "expired"}); },
       "Peplink InControl2 returned 401: expired", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses its own server so total_requests counts only that case's requests. The
    // fixture's server stays unused here.
    FakeInControl2 f;
    c.script(f);
    auto devices = InControlClient("id", "secret", f.base_url()).poll_devices();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().display(), c.error);
    EXPECT_EQ(f.total_requests(), c.requests);
  }
  // Failures of the first three steps return an error without writing anything to the log.
  EXPECT_EQ(test::log_text(), "");
}

TEST_F(PollPassTest, PerDeviceFailuresOnlyLeaveLogLines) {
  fake.devices_json(R"({"data":[{"id":7,"group_id":1,"sn":"S","name":"Echo","onlineStatus":"ONLINE","client_count":1}]})");
  // The client reply lacks ip and other required fields, so decoding fails. Only that failure is
  // logged, and the poll still succeeds.
  fake.clients(1, 7, CannedReply{.body = R"({"data":[{"mac":"m"}]})"});
  fake.tunnels(1, 7, CannedReply{.body = R"({"resp_code":"PENDING"})"});
  auto devices = client().poll_devices();
  ASSERT_TRUE(devices);
  EXPECT_EQ(test::log_lines(), (std::vector<std::string>{"peplink: failed to fetch connected clients for device Echo "
                                                         "(S): Peplink InControl2 request failed: error decoding "
                                                         "response body"}));

  // The log is cleared and the same device's replies are replaced, so the second poll's lines are
  // checked alone.
  test::clear_log();
  fake.clients(1, 7, CannedReply{.body = R"({"data":[]})"});
  // A 404 with an empty body leaves nothing after the colon in the message.
  fake.tunnels(1, 7, CannedReply{.status = 404, .body = ""});
  ASSERT_TRUE(client().poll_devices());
  EXPECT_EQ(test::log_lines(), (std::vector<std::string>{"peplink: failed to fetch tunnel stats for device Echo (S): "
                                                         "Peplink InControl2 returned 404: "}));
}

TEST(PeplinkConversionsTest, RecordsFollowTheReplies) {
  RawDevice raw;
  raw.sn = "S";
  raw.name = "N";
  // Only the exact text "ONLINE" counts as online. Case changes, surrounding spaces and the empty
  // string do not.
  for (const char* status : {"online", " ONLINE", "ONLINE ", "Online", ""}) {
    raw.online_status = status;
    EXPECT_FALSE(build_device_records({raw}).at(0).online) << status;
  }
  raw.online_status = std::nullopt;
  EXPECT_FALSE(build_device_records({raw}).at(0).online);
  raw.online_status = "ONLINE";
  EXPECT_TRUE(build_device_records({raw}).at(0).online);
  // route_info with no lan entries gives no lan_ip.
  raw.route_info = RawRouteInfo{};
  EXPECT_EQ(build_device_records({raw}).at(0).lan_ip, std::nullopt);

  RawTunnelStatEntry a;
  // The two-level tunnel_stat_list maps are flattened into one list. A default RawWanTunnel gives
  // empty strings and all-nullopt counters.
  a.tunnel_stat_list["g1"]["t1"] = RawWanTunnel{"WAN 1", "ACTIVE", 3u, {5, 9}, {}, {}};
  a.tunnel_stat_list["g1"]["t2"] = RawWanTunnel{};
  a.tunnel_stat_list["g2"]["t1"] = RawWanTunnel{"WAN 2", "DOWN", std::nullopt, {}, {7}, {1, 2}};
  RawTunnelStatEntry empty;
  RawTunnelStatEntry b;
  b.tunnel_stat_list["z"]["z"] = RawWanTunnel{"last", "", {}, {}, {}, {}};
  auto tunnels = collect_tunnel_stats({a, empty, b});
  ASSERT_EQ(tunnels.size(), 4u);
  // Entries keep their order; within one entry any order will do.
  EXPECT_EQ(tunnels.back().wan_name, "last");
  // The last tunnel is checked by position. The first three are found by search because their
  // order within one entry is not fixed.
  std::vector<PeplinkTunnel> first(tunnels.begin(), tunnels.end() - 1);
  const std::vector<PeplinkTunnel> expected = {
      {"WAN 1", "ACTIVE", 3u, 5u, std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"WAN 2", "DOWN", std::nullopt, std::nullopt, 7u, 1u},
  };
  for (const auto& t : expected) EXPECT_NE(std::find(first.begin(), first.end(), t), first.end()) << t.wan_name;
}

}  // namespace
}  // namespace vantorelle
