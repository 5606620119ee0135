/*
 * Tests for the JSON text written for Peplink records. They check member order, null for absent
 * optionals, exact 64-bit integers, float formatting, and the fields build_device_statuses adds or
 * leaves out.
 */
#include "peplink/records.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "config/json_forms.hpp"
#include "server/peplink.hpp"

namespace vantorelle {
namespace {

// Unwraps json_text's result, so each expected string is the compact text with no spaces between
// tokens.
template <class T>
std::string compact(const T& v) {
  return json_text(v).value();
}

TEST(PeplinkRecordsTest, EmptyRecordsWriteEveryMemberInOrderWithNulls) {
  EXPECT_EQ(compact(RawCellularSignals{}), R"({"rssi":null,"sinr":null,"rsrp":null,"rsrq":null})");
  EXPECT_EQ(compact(PeplinkWanInterface{}), R"({"name":"","conn_type":"","status":"","signal":null})");
  EXPECT_EQ(compact(ConnectedClient{}),
            R"({"mac":"","ip":"","name":null,"manufacturer":null,"connection_type":"","client_type_desc":"",)"
            R"("active":false,"last_seen":""})");
  EXPECT_EQ(compact(PeplinkTunnel{}),
            R"({"wan_name":"","state":"","rtt_ms":null,"rx_bytes":null,"tx_bytes":null,"loss_packets":null})");
  // With an empty CIDR map and no lan_ip, both configured_cidr and suggested_cidr are written as
  // null.
  EXPECT_EQ(compact(build_device_statuses({PeplinkDevice{}}, {})),
            R"([{"sn":"","name":"","online":false,"uptime_secs":0,"lan_ip":null,"configured_cidr":null,)"
            R"("suggested_cidr":null,"wan_interfaces":[],"clients":[],"tunnels":[]}])");
}

TEST(PeplinkRecordsTest, AServedDeviceWritesNestedRecordsAndNumbersExactly) {
  PeplinkDevice d;
  d.sn = "1111-2222-3333";
  d.name = "Truck \"A\"";
  d.online = true;
  d.uptime_secs = std::numeric_limits<std::uint64_t>::max();
  d.lan_ip = "192.168.50.1";
  d.id = 42;
  d.group_id = 7;
  d.wan_interfaces = {
      {"Cellular 1", "gobi", "Connected", RawCellularSignals{-85, 12.0, -110, -10.5}},
      {"WAN", "ethernet", "Disconnected", std::nullopt},
  };
  d.clients = {{"00:11:22:33:44:55", "192.168.50.10", " ", std::nullopt, "wired", "Computer", true,
                "2025-03-01 08:15:30"}};
  d.tunnels = {{"Cellular 1", "OK", 4294967295u, 5u, std::nullopt, 0u}};
  // The device as the status serves it: its ids stay inside.
  EXPECT_EQ(compact(build_device_statuses({d}, {{"1111-2222-3333", "10.0.0.0/8"}})),
            R"([{"sn":"1111-2222-3333","name":"Truck \"A\"","online":true,"uptime_secs":18446744073709551615,)"
            R"("lan_ip":"192.168.50.1","configured_cidr":"10.0.0.0/8","suggested_cidr":"192.168.50.0/24",)"
            R"("wan_interfaces":[)"
            R"({"name":"Cellular 1","conn_type":"gobi","status":"Connected",)"
            R"("signal":{"rssi":-85,"sinr":12.0,"rsrp":-110,"rsrq":-10.5}},)"
            R"({"name":"WAN","conn_type":"ethernet","status":"Disconnected","signal":null}],)"
            R"("clients":[{"mac":"00:11:22:33:44:55","ip":"192.168.50.10","name":" ","manufacturer":null,)"
            R"("connection_type":"wired","client_type_desc":"Computer","active":true,)"
            R"("last_seen":"2025-03-01 08:15:30"}],)"
            R"("tunnels":[{"wan_name":"Cellular 1","state":"OK","rtt_ms":4294967295,"rx_bytes":5,)"
            R"("tx_bytes":null,"loss_packets":0}]}])");
}

// sinr and rsrq are doubles and are written as the shortest text that reads back to the same
// value, keeping ".0" on whole numbers. NaN and both infinities are written as null.
TEST(PeplinkRecordsTest, ReadingsAreShortestRoundTripAndNonFiniteIsNull) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {12.0, "12.0"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RawCellularSignals s;
    s.sinr = c.value;
    s.rsrq = c.value;
    const std::string text = std::string(c.text);
    EXPECT_EQ(compact(s), R"({"rssi":null,"sinr":)" + text + R"(,"rsrp":null,"rsrq":)" + text + "}");
  }
}

}  // namespace
}  // namespace vantorelle
