/*
 * Tests the operations that add, change and remove stations in a MatrixState. An SRT station owns
 * three slots whose ports come from a base and a program-out port; by default the base depends on
 * the index and the program-out port is 14000. Stations of other protocols get no slots but still
 * take part in the per-host port check with their computed ports. Removing a station clears every
 * route, return route, station source and preset that refers to it. expect_ok and expect_refused
 * come from the support headers, and expect_refused takes a state, an operation and the error it
 * must produce.
 */
#include "config/destinations.hpp"

#include <gtest/gtest.h>

#include "config/operations.hpp"
#include "support/config_checks.hpp"
#include "support/records.hpp"

namespace vantorelle {
namespace {

using testing_support::expect_ok;
using testing_support::expect_refused;
using testing_support::ip;

using Port = std::optional<std::uint16_t>;

// Adds a station named "Station" with every optional setting left empty, so all ports and settings
// take their defaults; the protocol defaults to SRT.
Expected<Destination, ConfigError> add(MatrixState& s, const char* host, Protocol p = Protocol::Srt) {
  return add_station(s, "Station", ip(host), p, {}, {}, {}, {}, {});
}

using test::slot;

// ---- adding ----

TEST(AddStationTest, LowestFreeIndexIsReused) {
  MatrixState s;
  EXPECT_EQ(next_free_station_index(s), 1u);
  EXPECT_EQ(add(s, "10.0.0.1")->id, "vmix-1");
  EXPECT_EQ(add(s, "10.0.0.2")->id, "vmix-2");
  EXPECT_EQ(add(s, "10.0.0.3")->id, "vmix-3");
  // Removing the second station frees index 2; the next add takes the lowest free index rather
  // than one past the highest, and the add after it goes on at 4.
  expect_ok(remove_station(s, "vmix-2"));
  auto reused = add(s, "10.0.0.4");
  EXPECT_EQ(reused->id, "vmix-2");
  EXPECT_EQ(reused->index, 2u);
  EXPECT_EQ(add(s, "10.0.0.5")->id, "vmix-4");
  // The list keeps the order of adding, not of the indices.
  std::vector<std::string> ids;
  for (const auto& d : s.stations) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"vmix-1", "vmix-3", "vmix-2", "vmix-4"}));
  // Sites and stations are counted apart.
  expect_ok(add_site(s, "Site", Protocol::Srt, {}));
  EXPECT_EQ(s.remote_sites.begin()->first, "site-1");
}

TEST(AddStationTest, SrtStationGetsDefaultPortsAndThreeUnroutedSlots) {
  MatrixState s;
  auto added = add_station(s, "Studio A", ip("192.168.1.20"), Protocol::Srt, Port{9000}, std::string("live/x"),
                           std::string("NDI A"), 1280u, 720u);
  ASSERT_TRUE(added.has_value());
  Destination expected;
  expected.id = "vmix-1";
  expected.name = "Studio A";
  expected.index = 1;
  expected.host = ip("192.168.1.20");
  expected.protocol = Protocol::Srt;
  expected.dest_port = 9000;
  expected.dest_path = "live/x";
  expected.ndi_output_name = "NDI A";
  expected.ndi_output_width = 1280u;
  expected.ndi_output_height = 720u;
  EXPECT_EQ(*added, expected);
  ASSERT_EQ(s.stations.size(), 1u);
  EXPECT_EQ(s.stations[0], expected);
  // Default slot ports for index 1 are 12010 + k, giving 12011, 12012 and 12013, and program out
  // is 14000 because no override was given; 9000 is dest_port and plays no part here.
  EXPECT_EQ(added->slot_port(1), 12011);
  EXPECT_EQ(added->slot_port(2), 12012);
  EXPECT_EQ(added->slot_port(3), 12013);
  EXPECT_EQ(added->program_out_port(), 14000);
  // Adding an SRT station puts one route per slot into routes, each starting unrouted.
  EXPECT_EQ(s.routes, (std::map<DestinationId, FeedSource>{{slot("vmix-1", 1), FeedSource::none()},
                                                            {slot("vmix-1", 2), FeedSource::none()},
                                                            {slot("vmix-1", 3), FeedSource::none()}}));
}

TEST(AddStationTest, SingleOutputStationsGetNoSlotsAndNoPortCheck) {
  for (Protocol p : {Protocol::UdpMpegTs, Protocol::Rtmp, Protocol::Rist, Protocol::Ndi}) {
    SCOPED_TRACE(json::variant_name(p));
    MatrixState s;
    // The first station is SRT on the same host and already holds program-out 14000.
    ASSERT_TRUE(add(s, "10.0.0.1").has_value());
    // Same host as an SRT station with the same default program-out port:
    // a single-output station has no SRT ports of its own to check.
    auto added = add(s, "10.0.0.1", p);
    ASSERT_TRUE(added.has_value()) << added.error().display();
    EXPECT_EQ(added->protocol, p);
    // routes still holds only the SRT station's three slots, so the single-output station added
    // none of its own.
    EXPECT_EQ(s.routes.size(), 3u);
    EXPECT_EQ(s.routes.count(slot(added->id.c_str(), 1)), 0u);
  }
}

TEST(AddStationTest, SrtStationRefusedOnPortClash) {
  MatrixState s;
  ASSERT_TRUE(add(s, "10.0.0.1").has_value());
  expect_refused(s, [](MatrixState& m) { return add(m, "10.0.0.1"); }, ConfigError::port_conflict(14000, "vmix-1"));
  EXPECT_EQ(ConfigError::port_conflict(14000, "vmix-1").display(), "port 14000 conflicts with station 'vmix-1'");
  // On another host the same defaults clash with nothing.
  EXPECT_TRUE(add(s, "10.0.0.2").has_value());

  // A station of another protocol on the host takes part with its computed ports.
  MatrixState t;
  ASSERT_TRUE(add(t, "10.0.0.1", Protocol::UdpMpegTs).has_value());
  expect_refused(t, [](MatrixState& m) { return add(m, "10.0.0.1"); }, ConfigError::port_conflict(14000, "vmix-1"));
}

// ---- ports ----

struct StationSetup {
  const char* host;
  Port base;
  Port program_out;
  Protocol protocol = Protocol::Srt;
};

// Stations vmix-1, vmix-2, ... in the given order with the given ports, set
// directly so that the fixture itself is not subject to the check.
MatrixState stations(std::initializer_list<StationSetup> setups) {
  MatrixState s;
  std::uint32_t n = 0;
  for (const auto& setup : setups) {
    Destination d;
    // Indices and ids count from 1 in setup order, as add_station would assign them to an empty
    // state.
    d.index = ++n;
    d.id = "vmix-" + std::to_string(n);
    d.host = ip(setup.host);
    d.slot_base_port = setup.base;
    d.program_out_port_override = setup.program_out;
    d.protocol = setup.protocol;
    s.stations.push_back(d);
  }
  return s;
}

// A base b gives slots b, b+1, b+2 modulo 65536. For example, base 13999 gives 13999, 14000 and
// 14001, so a program-out of 14001 clashes with slot 3 and the default 14000 clashes with slot 2.
// The station's own ports are checked before other stations' ports, and other stations are checked
// in list order.
TEST(StationPortsTest, ConflictsAndTheirReport) {
  struct Case {
    const char* what;
    MatrixState state;
    const char* station;
    Port base;
    Port program_out;
    ConfigError error;
  } cases[] = {
      {"slot 3 equals own program out", stations({{"10.0.0.1", {}, {}}}), "vmix-1", 13999, 14001,
       ConfigError::port_conflict(14001, "vmix-1")},
      {"slot 2 equals default program out", stations({{"10.0.0.1", {}, {}}}), "vmix-1", 13999, {},
       ConfigError::port_conflict(14000, "vmix-1")},
      {"own clash before another station's", stations({{"10.0.0.1", {}, {}}, {"10.0.0.1", 20000, 20001}}),
       "vmix-1", 20000, 20000, ConfigError::port_conflict(20000, "vmix-1")},
      {"own clash on a middle slot", stations({{"10.0.0.1", {}, 15000}, {"10.0.0.1", 30000, 14000}}),
       "vmix-2", 12011, 12012, ConfigError::port_conflict(12012, "vmix-2")},
      {"wrapped ports clash with another station", stations({{"10.0.0.1", {}, 0}, {"10.0.0.1", 20000, 20100}}),
       "vmix-2", 65535, {}, ConfigError::port_conflict(0, "vmix-1")},
      {"other station's slot order, not the smallest value",
       stations({{"10.0.0.1", 65535, 5000}, {"10.0.0.1", 20000, 20100}}), "vmix-2", 0, 65535,
       ConfigError::port_conflict(65535, "vmix-1")},
      {"other station's slot 1 before its slot 2",
       stations({{"10.0.0.1", 20000, 20100}, {"10.0.0.1", 30000, 30100}}), "vmix-2", 19999, 30500,
       ConfigError::port_conflict(20000, "vmix-1")},
      {"program out of the other station", stations({{"10.0.0.1", 20000, 25000}, {"10.0.0.1", 30000, 30100}}),
       "vmix-2", 24998, 14000, ConfigError::port_conflict(25000, "vmix-1")},
      {"first station in list order",
       stations({{"10.0.0.1", 1000, 1100}, {"10.0.0.1", 30000, 30100}, {"10.0.0.1", 20000, 20100},
                 {"10.0.0.1", 40000, 40100}}),
       "vmix-1", 20000, 30002, ConfigError::port_conflict(30002, "vmix-2")},
      {"another protocol on the host counts",
       stations({{"10.0.0.1", {}, {}, Protocol::Rist}, {"10.0.0.1", 30000, 30100}}),
       "vmix-2", 12013, 30100, ConfigError::port_conflict(12013, "vmix-1")},
      {"unknown station", stations({{"10.0.0.1", {}, {}}}), "vmix-2", 30000, 30100,
       ConfigError::station_not_found("vmix-2")},
      {"unknown station before port clash", stations({{"10.0.0.1", {}, {}}}), "vmix-9", 13999, {},
       ConfigError::station_not_found("vmix-9")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Within another station, ports are tried in its own order (slot 1, 2, 3, then program out)
    // and the first one the candidate also uses is reported. With base 0 the candidate uses 0, 1,
    // 2 and 65535, and the other station's ports 65535, 0, 1 give 65535. An unknown station is
    // reported before any port is looked at.
    expect_refused(c.state, [&](MatrixState& m) { return set_station_ports(m, c.station, c.base, c.program_out); },
                   c.error);
  }
}

TEST(StationPortsTest, AcceptedChanges) {
  // The station itself and stations on other hosts are not looked at.
  MatrixState s = stations({{"10.0.0.1", {}, {}}, {"10.0.0.2", 20000, 20100}});
  expect_ok(set_station_ports(s, "vmix-1", {}, {}));
  expect_ok(set_station_ports(s, "vmix-1", 20000, 20100));
  EXPECT_EQ(s.stations[0].slot_base_port, 20000);
  EXPECT_EQ(s.stations[0].program_out_port_override, 20100);
  // Slot 3 is the base plus two: 20000 gives 20002.
  EXPECT_EQ(s.stations[0].slot_port(3), 20002);

  // A base at the top of the range wraps to 65535, 0, 1.
  expect_ok(set_station_ports(s, "vmix-1", 65535, {}));
  EXPECT_EQ(s.stations[0].slot_port(1), 65535);
  EXPECT_EQ(s.stations[0].slot_port(2), 0);
  EXPECT_EQ(s.stations[0].slot_port(3), 1);
  // Passing no program-out value clears the earlier 20100 override; it is not kept.
  EXPECT_EQ(s.stations[0].program_out_port_override, std::nullopt);

  // Absent values return to the defaults.
  expect_ok(set_station_ports(s, "vmix-1", {}, {}));
  // After both values are cleared, the station equals a fresh fixture station, so nothing is left
  // over from the earlier settings.
  EXPECT_EQ(s.stations[0], stations({{"10.0.0.1", {}, {}}}).stations[0]);
}

TEST(StationPortsTest, CheckOnCandidateNotYetInList) {
  MatrixState s = stations({{"10.0.0.1", {}, 15000}});
  Destination candidate;
  candidate.id = "vmix-7";
  candidate.index = 1;  // same default slot ports as vmix-1
  candidate.host = ip("10.0.0.1");
  // The candidate is not in the list, yet it is compared with every listed station on its host;
  // the first shared port is slot 1's 12011.
  auto clash = check_port_conflicts(s, candidate);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error(), ConfigError::port_conflict(12011, "vmix-1"));
  candidate.host = ip("10.0.0.2");
  expect_ok(check_port_conflicts(s, candidate));
  // Recognised by id: a candidate with vmix-1's id is checked against no one.
  candidate.host = ip("10.0.0.1");
  candidate.id = "vmix-1";
  expect_ok(check_port_conflicts(s, candidate));
}

// ---- single input and SRT settings ----

TEST(StationSourceTest, ChecksStationThenFeed) {
  MatrixState s;
  expect_ok(add_site(s, "Site", Protocol::Srt, {}));
  ASSERT_TRUE(add(s, "10.0.0.1", Protocol::UdpMpegTs).has_value());
  ASSERT_TRUE(add(s, "10.0.0.2").has_value());
  struct Case {
    const char* what;
    const char* station;
    FeedSource feed;
    ConfigError error;
  } cases[] = {
      {"unknown station first", "vmix-9", FeedSource::source("site-9"), ConfigError::station_not_found("vmix-9")},
      {"unknown site", "vmix-1", FeedSource::source("site-9"), ConfigError::site_not_found("site-9")},
      {"unknown program output", "vmix-1", FeedSource::program_out("vmix-8"),
       ConfigError::station_not_found("vmix-8")},
  };
  // The station is looked up before the feed, so an unknown station is reported even when the site
  // is also unknown, and a program-out feed must name a station that exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(s, [&](MatrixState& m) { return set_station_source(m, c.station, c.feed); }, c.error);
  }
  expect_ok(set_station_source(s, "vmix-1", FeedSource::source("site-1")));
  EXPECT_EQ(s.stations[0].source, FeedSource::source("site-1"));
  // Neither the protocol nor a station's own output is refused.
  expect_ok(set_station_source(s, "vmix-2", FeedSource::program_out("vmix-2")));
  EXPECT_EQ(s.stations[1].source, FeedSource::program_out("vmix-2"));
  // A none feed clears the station's source.
  expect_ok(set_station_source(s, "vmix-1", FeedSource::none()));
  EXPECT_EQ(s.stations[0].source, FeedSource::none());
}

TEST(StationSrtConfigTest, ReplacesAndClears) {
  MatrixState s;
  ASSERT_TRUE(add(s, "10.0.0.1").has_value());
  expect_ok(set_station_srt_config(s, "vmix-1", 80u, std::string("short")));
  EXPECT_EQ(s.stations[0].srt_latency_ms, 80u);
  EXPECT_EQ(s.stations[0].srt_passphrase, "short");
  // Empty values clear both settings rather than leaving them as they were.
  expect_ok(set_station_srt_config(s, "vmix-1", {}, {}));
  EXPECT_EQ(s.stations[0].srt_latency_ms, std::nullopt);
  EXPECT_EQ(s.stations[0].srt_passphrase, std::nullopt);
  expect_refused(s, [](MatrixState& m) { return set_station_srt_config(m, "vmix-2", 1u, {}); },
                 ConfigError::station_not_found("vmix-2"));
}

// ---- removal ----

TEST(RemoveStationTest, Cascades) {
  MatrixState s;
  for (int i = 0; i < 2; ++i) expect_ok(add_site(s, "Site", Protocol::Srt, {}));
  ASSERT_TRUE(add(s, "10.0.0.1").has_value());                          // vmix-1
  ASSERT_TRUE(add(s, "10.0.0.2").has_value());                          // vmix-2
  ASSERT_TRUE(add(s, "10.0.0.3", Protocol::Rtmp).has_value());          // vmix-3
  ASSERT_TRUE(add(s, "10.0.0.4").has_value());                          // vmix-4
  expect_ok(apply_route(s, slot("vmix-1", 1), FeedSource::source("site-1")));
  expect_ok(apply_route(s, slot("vmix-2", 2), FeedSource::program_out("vmix-1")));
  expect_ok(apply_route(s, slot("vmix-4", 1), FeedSource::program_out("vmix-1")));
  expect_ok(apply_route(s, slot("vmix-4", 2), FeedSource::program_out("vmix-2")));
  expect_ok(set_return_route(s, "site-1", FeedSource::program_out("vmix-1")));
  expect_ok(set_return_route(s, "site-2", FeedSource::program_out("vmix-2")));
  expect_ok(set_station_source(s, "vmix-3", FeedSource::program_out("vmix-1")));
  s.presets["on-its-slot"] = Preset{"on-its-slot", "", {{"site-2", slot("vmix-2", 1)}, {"site-1", slot("vmix-1", 3)}}, {}};
  s.presets["returns-only"] =
      Preset{"returns-only", "", {{"site-1", slot("vmix-2", 1)}}, {{"site-1", FeedSource::program_out("vmix-1")}}};

  // The expected state is built by hand from a copy. The removed station and its three slot routes
  // go, and routes and return routes fed by its program out fall back to none. The preset with an
  // action on one of its slots is erased, while the preset that names its program out only in a
  // return action stays unchanged.
  MatrixState expected = s;
  expected.stations.erase(expected.stations.begin());
  for (std::uint32_t k = 1; k <= 3; ++k) expected.routes.erase(slot("vmix-1", k));
  expected.routes[slot("vmix-2", 2)] = FeedSource::none();
  expected.routes[slot("vmix-4", 1)] = FeedSource::none();
  expected.return_routes["site-1"] = FeedSource::none();
  // The first station has been erased from the copy, so index 1 is now the third station added.
  expected.stations[1].source = FeedSource::none();  // vmix-3
  expected.presets.erase("on-its-slot");

  expect_ok(remove_station(s, "vmix-1"));
  EXPECT_EQ(s, expected);
  // Routes fed by other stations are left untouched.
  EXPECT_EQ(s.routes.at(slot("vmix-4", 2)), FeedSource::program_out("vmix-2"));
  EXPECT_EQ(s.return_routes.at("site-2"), FeedSource::program_out("vmix-2"));

  // Once removed, the id is unknown, so a second removal is refused.
  expect_refused(s, [](MatrixState& m) { return remove_station(m, "vmix-1"); },
                 ConfigError::station_not_found("vmix-1"));
}

TEST(RemoveStationTest, RemovesEveryRecordWithTheId) {
  // A hand-edited file may list one id twice; both go, the rest keep order.
  MatrixState s = stations({{"10.0.0.1", {}, {}}, {"10.0.0.2", {}, {}}, {"10.0.0.3", {}, {}}});
  // The third record gets the first record's id; the fourth comes from a one-station fixture whose
  // id would also be the first id, so it is renamed.
  s.stations[2].id = "vmix-1";
  s.stations.push_back(stations({{"10.0.0.4", {}, {}}}).stations[0]);
  s.stations.back().id = "vmix-4";
  expect_ok(remove_station(s, "vmix-1"));
  ASSERT_EQ(s.stations.size(), 2u);
  EXPECT_EQ(s.stations[0].id, "vmix-2");
  EXPECT_EQ(s.stations[1].id, "vmix-4");
}

}  // namespace
}  // namespace vantorelle
