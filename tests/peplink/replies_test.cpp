/*
 * Tests that feed reply bodies to the decoders for token, organisation, device, client and tunnel
 * replies. Each case records whether the body should decode and, if so, what it should hold.
 * Records accept either an object or a positional array. Unknown members are ignored, and a member
 * given twice is rejected. Integers must be plain, non-negative where unsigned, and within their
 * type's range.
 */
#include "peplink/replies.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

// A reply and whether it decodes; `check` looks at what a decoded one holds.
template <class T>
struct Case {
  // An empty check means the case only tests whether the body decodes.
  Case(std::string b, bool d, std::function<void(const T&)> c = {})
      : body(std::move(b)), decodes(d), check(std::move(c)) {}
  std::string body;
  bool decodes;
  std::function<void(const T&)> check;
};

// A case expected to fail only needs decoding to fail. A case expected to pass prints the error
// with its path if decoding fails. That ASSERT returns from run_cases and skips the remaining
// cases.
template <class T, class Decode>
void run_cases(const std::vector<Case<T>>& cases, Decode decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode(c.body);
    if (!c.decodes) {
      EXPECT_FALSE(decoded) << "decoded although it should not";
      continue;
    }
    // On failure this assertion leaves the loop, so a broken case hides the results of any cases
    // after it.
    ASSERT_TRUE(decoded) << decoded.error().text_with_path();
    if (c.check) c.check(*decoded);
  }
}

// A device list holding one device object (or any value in its place).
std::string one_device(const std::string& device) { return R"({"data":[)" + device + "]}"; }

// These cases show that refresh_token of any shape is ignored, and the array form maps to
// access_token then expires_in. Whitespace around the value is accepted. expires_in rejects
// floats, exponents, strings, negatives and null. A repeated key, trailing text, a leading
// byte-order mark, an empty body and a bare string all fail.
TEST(PeplinkRepliesTest, TokenReply) {
  run_cases<TokenResponse>(
      {
          {R"({"token_type":"bearer","access_token":"abc","expires_in":3600,"refresh_token":{"x":[1]}})", true,
           [](const TokenResponse& t) {
             EXPECT_EQ(t.access_token, "abc");
             EXPECT_EQ(t.expires_in, 3600u);
           }},
          {R"(["abc",5])", true, [](const TokenResponse& t) { EXPECT_EQ(t.expires_in, 5u); }},
          {" \t\r\n{\"access_token\":\"a\",\"expires_in\":1}\n ", true},
          {R"({"access_token":"a","expires_in":60.0})", false},
          {R"({"access_token":"a","expires_in":1e3})", false},
          {R"({"access_token":"a","expires_in":"60"})", false},
          {R"({"access_token":"a","expires_in":-1})", false},
          {R"({"access_token":"a","expires_in":null})", false},
          {R"({"access_token":"a"})", false},
          {R"({"access_token":"a","expires_in":1,"access_token":"b"})", false},
          {R"({"access_token":"a","expires_in":1} x)", false},
          {"\xEF\xBB\xBF{\"access_token\":\"a\",\"expires_in\":1}", false},
          {"", false},
          {R"("abc")", false},
      },
      decode_token_response);

  // The first missing member in declared order is the one named; records
  // are named by their type texts.
  auto missing = decode_token_response("{}");
  ASSERT_FALSE(missing);
  // With {} both members are missing, and the error names access_token because it is declared
  // first.
  EXPECT_EQ(missing.error().message, "missing field `access_token`");
  auto wrong = decode_token_response("42");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: integer `42`, expected struct TokenResponse");
  auto short_array = decode_token_response(R"(["abc"])");
  ASSERT_FALSE(short_array);
  // Error messages name the record by its type name and give the array length against the member
  // count, here 1 against 2.
  EXPECT_EQ(short_array.error().message, "invalid length 1, expected struct TokenResponse with 2 elements");
}

// data is required and must be an array. Each element needs a string id, and name may be absent.
TEST(PeplinkRepliesTest, OrganisationList) {
  run_cases<OrgListResponse>(
      {
          {R"({"data":[]})", true, [](const OrgListResponse& o) { EXPECT_TRUE(o.data.empty()); }},
          {R"({"data":[{"id":"42","name":"First"},{"id":"x"}]})", true,
           [](const OrgListResponse& o) {
             ASSERT_EQ(o.data.size(), 2u);
             EXPECT_EQ(o.data[0].id, "42");
           }},
          {R"({})", false},
          {R"({"data":null})", false},
          {R"({"data":[{"id":42}]})", false},
          // Every element is read, also those never used.
          {R"({"data":[{"id":"a"},{"id":7}]})", false},
      },
      decode_org_list_response);
}

// These cases show that a device needs only sn and name. id, group_id, uptime and client_count
// default to 0, interfaces to empty, and route_info and onlineStatus to absent. client_count fits
// in 32 bits, so 4294967295 decodes and 4294967296 does not.
TEST(PeplinkRepliesTest, DeviceList) {
  run_cases<DeviceListResponse>(
      {
          {R"({"data":[]})", true},
          {R"({"data":null})", false},
          // Only sn and name are required; everything else has its default.
          {one_device(R"({"sn":"S1","name":"Truck"})"), true,
           [](const DeviceListResponse& l) {
             const RawDevice& d = l.data.at(0);
             EXPECT_EQ(d.id, 0u);
             EXPECT_EQ(d.group_id, 0u);
             EXPECT_EQ(d.uptime, 0u);
             EXPECT_EQ(d.client_count, 0u);
             EXPECT_TRUE(d.interfaces.empty());
             EXPECT_EQ(d.route_info.has_value(), false);
             EXPECT_EQ(d.online_status, std::nullopt);
           }},
          {one_device(R"({"sn":"S1","name":"T","onlineStatus":"ONLINE","id":5,"group_id":2,"uptime":9,)"
                      R"("client_count":4294967295,"interfaces":[],"route_info":{"lan":[{"ip":"x"},{"ip":"y"}]}})"),
           true,
           [](const DeviceListResponse& l) {
             const RawDevice& d = l.data.at(0);
             EXPECT_EQ(d.online_status, "ONLINE");
             EXPECT_EQ(d.client_count, 4294967295u);
             ASSERT_TRUE(d.route_info);
             EXPECT_EQ(d.route_info->lan.at(0).ip, "x");
           }},
          {one_device(R"({"sn":"S1","name":"T","client_count":4294967296})"), false},
          {one_device(R"({"sn":"S1","name":"T","id":null})"), false},
          {one_device(R"({"sn":"S1","name":"T","uptime":null})"), false},
          {one_device(R"({"sn":"S1","name":"T","id":"12"})"), false},
          {one_device(R"({"sn":"S1","name":"T","interfaces":null})"), false},
          {one_device(R"({"sn":"S1","name":"T","route_info":null})"), true},
          {one_device(R"({"sn":"S1","name":"T","route_info":{}})"), true},
          {one_device(R"({"sn":"S1","name":"T","route_info":{"lan":null}})"), false},
          {one_device(R"({"sn":"S1","name":"T","route_info":{"lan":[{"ip":"a"},{}]}})"), false},
          {one_device(R"({"sn":"S1","name":"T","onlineStatus":null,"onlineStatus":"ONLINE"})"), false},
          {one_device(R"({"sn":"S1","sn":"S2","name":"T"})"), false},
          // Names match exactly: "SN" is an unknown member, so sn is missing.
          {one_device(R"({"SN":"S1","name":"T"})"), false},
          {one_device(R"({"sn":"S1","name":"T","online_status":"ONLINE"})"), true,
           [](const DeviceListResponse& l) { EXPECT_EQ(l.data.at(0).online_status, std::nullopt); }},
          // The array form: at least up to name; never more than the members.
          {one_device(R"([0,0,"S1","Truck"])"), true,
           [](const DeviceListResponse& l) { EXPECT_EQ(l.data.at(0).name, "Truck"); }},
          {one_device(R"([0,0,"S1"])"), false},
          {one_device(R"([0,0,"S1","T",null,0,0,[],null,"extra"])"), false},
          {one_device(R"("S1")"), false},
          // Interfaces and their cellular readings.
          {one_device(R"({"sn":"S","name":"T","interfaces":[{"name":"WAN"}]})"), true,
           [](const DeviceListResponse& l) {
             const RawInterface& i = l.data.at(0).interfaces.at(0);
             EXPECT_EQ(i.type, "");
             EXPECT_EQ(i.status, "");
             EXPECT_EQ(i.cellular_signals, std::nullopt);
           }},
          {one_device(R"({"sn":"S","name":"T","interfaces":[{"type":"gobi"}]})"), false},
          {one_device(R"({"sn":"S","name":"T","interfaces":[{"name":"C","cellular_signals":{}}]})"), true,
           [](const DeviceListResponse& l) {
             EXPECT_EQ(l.data.at(0).interfaces.at(0).cellular_signals, RawCellularSignals{});
           }},
          {one_device(R"({"sn":"S","name":"T","interfaces":[{"name":"C","cellular_signals":null}]})"), true},
          {one_device(R"({"sn":"S","name":"T","interfaces":[{"name":"C","cellular_signals":)"
                      R"({"rssi":-85,"sinr":12,"rsrp":-110,"rsrq":-10.5}}]})"),
           true,
           [](const DeviceListResponse& l) {
             const auto s = *l.data.at(0).interfaces.at(0).cellular_signals;
             EXPECT_EQ(s.rssi, -85);
             EXPECT_EQ(s.sinr, 12.0);
             EXPECT_EQ(s.rsrq, -10.5);
           }},
          {one_device(R"({"sn":"S","name":"T","interfaces":[{"name":"C","cellular_signals":{"rssi":-85.0}}]})"),
           false},
          {one_device(R"({"sn":"S","name":"T","interfaces":[{"name":"C","cellular_signals":{"rssi":2147483648}}]})"),
           false},
          {one_device(R"({"sn":"S","name":"T","interfaces":[{"name":"C","cellular_signals":{"sinr":"12"}}]})"),
           false},
          {one_device(R"({"sn":"S","name":"T","interfaces":[{"name":"C","cellular_signals":[]}]})"), true},
      },
      decode_device_list_response);

  auto short_device = decode_device_list_response(one_device(R"([0,0,"S1"])"));
  ASSERT_FALSE(short_device);
  // The array form's error reports the nine members RawDevice has.
  EXPECT_EQ(short_device.error().message, "invalid length 3, expected struct RawDevice with 9 elements");
}

// In a client, name defaults to an empty string when absent but rejects null. manufacturer accepts
// absence or null. active must be a JSON boolean and last_seen a string.
TEST(PeplinkRepliesTest, ClientList) {
  const std::string full = R"("mac":"m","ip":"10.0.0.2","connection_type":"wired","client_type_desc":"PC",)"
                           R"("active":true,"last_seen":"2025-03-01 10:00")";
  const auto list = [](const std::string& client) { return R"({"data":[{)" + client + "}]}"; };
  run_cases<ClientListResponse>(
      {
          {R"({"data":[]})", true},
          {R"({})", false},
          {R"({"data":null})", false},
          {R"({"data":[],"data":[]})", false},
          {list(full), true,
           [](const ClientListResponse& c) {
             EXPECT_EQ(c.data.at(0).name, "");
             EXPECT_EQ(c.data.at(0).manufacturer, std::nullopt);
             EXPECT_TRUE(c.data.at(0).active);
           }},
          {list(full + R"(,"name":"Cam","manufacturer":"Axis","whatever":{"a":[null]})"), true,
           [](const ClientListResponse& c) {
             EXPECT_EQ(c.data.at(0).name, "Cam");
             EXPECT_EQ(c.data.at(0).manufacturer, "Axis");
           }},
          {list(full + R"(,"manufacturer":null)"), true},
          {list(full + R"(,"name":null)"), false},
          {list(full + R"(,"mac":"again")"), false},
          {R"({"data":[{"mac":"m","ip":"i","connection_type":"c","client_type_desc":"d","active":"true",)"
           R"("last_seen":"x"}]})",
           false},
          {R"({"data":[{"mac":"m","ip":"i","connection_type":"c","client_type_desc":"d","active":1,)"
           R"("last_seen":"x"}]})",
           false},
          {R"({"data":[{"mac":"m","ip":"i","connection_type":"c","client_type_desc":"d","active":true,)"
           R"("last_seen":5}]})",
           false},
          {R"({"data":[["m","i","",null,"c","d",false,"x"]]})", true},
          {R"({"data":[["m","i","",null,"c","d",false]]})", false},
      },
      decode_client_list_response);
}

// resp_code is required, while data and tunnel_stat_list default to empty and reject null. rtt is
// an optional 32-bit count. rx holds 64-bit counts. Negatives, fractions and exponents are
// rejected throughout.
TEST(PeplinkRepliesTest, TunnelStatistics) {
  const auto entry = [](const std::string& tunnel) {
    return R"({"resp_code":"SUCCESS","data":[{"tunnel_stat_list":{"g":{"t":)" + tunnel + "}}}]}";
  };
  run_cases<TunnelStatResponse>(
      {
          {R"({"resp_code":"SUCCESS"})", true, [](const TunnelStatResponse& t) { EXPECT_TRUE(t.data.empty()); }},
          {R"({"data":[]})", false},
          {R"({"resp_code":"SUCCESS","data":null})", false},
          {R"(["PENDING"])", true},
          {R"({"resp_code":"SUCCESS","data":[{}]})", true},
          {R"({"resp_code":"SUCCESS","data":[{"tunnel_stat_list":{}}]})", true},
          {R"({"resp_code":"SUCCESS","data":[{"tunnel_stat_list":null}]})", false},
          {entry("{}"), true,
           [](const TunnelStatResponse& t) {
             const RawWanTunnel& w = t.data.at(0).tunnel_stat_list.at("g").at("t");
             EXPECT_EQ(w.name, "");
             EXPECT_EQ(w.rtt, std::nullopt);
             EXPECT_TRUE(w.rx.empty());
           }},
          {entry(R"({"rtt":null})"), true},
          {entry(R"({"rtt":0})"), true},
          {entry(R"({"rtt":4294967295})"), true},
          {entry(R"({"rtt":4294967296})"), false},
          {entry(R"({"rtt":-1})"), false},
          {entry(R"({"rtt":12.5})"), false},
          {entry(R"({"rtt":1e2})"), false},
          {entry(R"({"rx":[18446744073709551615,5]})"), true,
           [](const TunnelStatResponse& t) {
             EXPECT_EQ(t.data.at(0).tunnel_stat_list.at("g").at("t").rx.at(0), 18446744073709551615u);
           }},
          {entry(R"({"rx":[-1]})"), false},
          {entry(R"({"rx":[1.5]})"), false},
          {entry(R"({"rx":null})"), false},
          {entry(R"({"name":null})"), false},
          // A key given twice keeps the value written last.
          {R"({"resp_code":"SUCCESS","data":[{"tunnel_stat_list":{"g":{"t":{"name":"first"},"t":{"name":"last"}}}}]})",
           true,
           [](const TunnelStatResponse& t) {
             const auto& inner = t.data.at(0).tunnel_stat_list.at("g");
             ASSERT_EQ(inner.size(), 1u);
             EXPECT_EQ(inner.at("t").name, "last");
           }},
          {R"({"resp_code":"SUCCESS"} )", true},
          {R"({"resp_code":"SUCCESS"},)", false},
      },
      decode_tunnel_stat_response);
}

}  // namespace
}  // namespace vantorelle
