/*
 * Exercises the editing operations on MatrixState: adding and removing sites, routing feeds into
 * station slots, setting return routes, and applying or removing presets. Each operation returns
 * either the new record or a ConfigError. expect_ok requires success, and expect_refused receives
 * the state, a lambda that runs the operation and the error expected from it. Most tests start
 * from three_by_three, which holds sites site-1 to site-3 and SRT stations vmix-1 to vmix-3 with
 * three slots each, every slot present in routes as none. Several tables list failing cases on
 * purpose to pin which check fires first when more than one would fail.
 */
#include "config/operations.hpp"

#include <gtest/gtest.h>

#include "config/destinations.hpp"
#include "support/config_checks.hpp"
#include "support/records.hpp"

namespace vantorelle {
namespace {

using testing_support::expect_ok;
using testing_support::expect_refused;
using testing_support::ip;

// site() is a remote site's feed and out() is a station's program output, the two feed kinds that
// can be routed.
FeedSource site(const char* id) { return FeedSource::source(id); }
FeedSource out(const char* id) { return FeedSource::program_out(id); }
using test::slot;

// Station ids are handed out in order as vmix-1, vmix-2 and so on, so callers can rely on the
// returned id.
std::string add_srt_station(MatrixState& s, const char* host) {
  auto r = add_station(s, "Station", ip(host), Protocol::Srt, {}, {}, {}, {}, {});
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r->id;
}

// Same as add_srt_station for any protocol. Non-SRT stations get no slots, as the refusal table
// shows.
std::string add_station_of(MatrixState& s, Protocol p, const char* host) {
  auto r = add_station(s, "Station", ip(host), p, {}, {}, {}, {}, {});
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r->id;
}

// Three sites and three SRT stations, each station on its own host so their
// default ports do not clash.
MatrixState three_by_three() {
  MatrixState s;
  // Each add_site also gives the new site a return route of none.
  for (int i = 0; i < 3; ++i) expect_ok(add_site(s, "Site", Protocol::Srt, {}));
  add_srt_station(s, "10.0.0.1");
  add_srt_station(s, "10.0.0.2");
  add_srt_station(s, "10.0.0.3");
  return s;
}

// ---- sites ----

TEST(SiteOperationsTest, LowestFreeIndexIsReused) {
  MatrixState s;
  // An empty state starts at index 1, not 0.
  EXPECT_EQ(next_free_site_index(s), 1u);
  EXPECT_EQ(add_site(s, "A", Protocol::Srt, {})->id, "site-1");
  EXPECT_EQ(add_site(s, "B", Protocol::Srt, {})->id, "site-2");
  EXPECT_EQ(add_site(s, "C", Protocol::Srt, {})->id, "site-3");
  // Freeing index 2 makes it the lowest gap, so D gets it back. E then finds 1 to 3 taken and gets
  // 4.
  expect_ok(remove_site(s, "site-2"));
  auto reused = add_site(s, "D", Protocol::Srt, {});
  EXPECT_EQ(reused->id, "site-2");
  EXPECT_EQ(reused->index, 2u);
  EXPECT_EQ(add_site(s, "E", Protocol::Srt, {})->id, "site-4");
}

TEST(SiteOperationsTest, IndexSearchLooksAtIndicesNotIds) {
  // Loaded files may hold any index under any id, including 0 and the
  // largest 32-bit value; only positive indices in use are skipped.
  MatrixState s;
  // Writes straight into remote_sites, bypassing add_site, so the index/id pairing can be
  // anything.
  auto put = [&](const char* id, std::uint32_t index) {
    Source site;
    site.id = id;
    site.index = index;
    s.remote_sites[id] = site;
  };
  put("x", 0);
  put("site-1", 2);
  put("y", 4294967295u);
  // In use are {0, 2, 4294967295}. 0 is not positive, so 1 is still free. The id "site-1" is
  // ignored, because only indices count.
  EXPECT_EQ(next_free_site_index(s), 1u);
  put("z", 1);
  // With 1 and 2 taken, the search stops at 3. The largest value causes no wrap or skip.
  EXPECT_EQ(next_free_site_index(s), 3u);
}

TEST(SiteOperationsTest, NewSiteRecordAndReturnPath) {
  MatrixState s;
  expect_ok(add_site(s, "Field", Protocol::Srt, {}));
  // Neither an empty name nor an NDI source name is refused.
  auto added = add_site(s, "", Protocol::Ndi, std::string("CAM (1)"));
  ASSERT_TRUE(added.has_value());
  Source expected;
  expected.id = "site-2";
  expected.name = "";
  expected.index = 2;
  // New sites start Offline, and every field not set here keeps the Source default.
  expected.status = LinkStatus::Offline;
  expected.protocol = Protocol::Ndi;
  expected.ndi_source_name = "CAM (1)";
  EXPECT_EQ(*added, expected);
  EXPECT_EQ(s.remote_sites.at("site-2"), expected);
  // A new site gets a return entry of none at once.
  EXPECT_EQ(s.return_routes.at("site-2"), FeedSource::none());
  // Names are not unique.
  expect_ok(add_site(s, "Field", Protocol::Srt, {}));
  EXPECT_EQ(s.remote_sites.size(), 3u);
}

TEST(SiteOperationsTest, SrtConfigReplacesAndClears) {
  MatrixState s = three_by_three();
  expect_ok(set_site_srt_config(s, "site-1", 250u, std::string("secret-passphrase")));
  EXPECT_EQ(s.remote_sites.at("site-1").srt_latency_ms, 250u);
  EXPECT_EQ(s.remote_sites.at("site-1").srt_passphrase, "secret-passphrase");
  // Latency is stored as given, even a value near the 32-bit limit. An empty optional clears the
  // passphrase instead of keeping the old one.
  expect_ok(set_site_srt_config(s, "site-1", 4000000000u, {}));
  EXPECT_EQ(s.remote_sites.at("site-1").srt_latency_ms, 4000000000u);
  EXPECT_EQ(s.remote_sites.at("site-1").srt_passphrase, std::nullopt);
  expect_refused(s, [](MatrixState& m) { return set_site_srt_config(m, "site-9", 1u, {}); },
                 ConfigError::site_not_found("site-9"));
}

// Removing a site must clear every reference to it in slots, return routes, station inputs and
// preset actions. References in preset return actions are left alone.
TEST(SiteOperationsTest, RemoveSiteCascades) {
  MatrixState s = three_by_three();
  EXPECT_EQ(add_station_of(s, Protocol::UdpMpegTs, "10.0.0.9"), "vmix-4");
  expect_ok(apply_route(s, slot("vmix-1", 1), site("site-1")));
  expect_ok(apply_route(s, slot("vmix-2", 3), site("site-1")));
  expect_ok(apply_route(s, slot("vmix-1", 2), site("site-2")));
  expect_ok(set_return_route(s, "site-1", site("site-2")));
  expect_ok(set_return_route(s, "site-2", site("site-1")));
  expect_ok(set_return_route(s, "site-3", out("vmix-1")));
  expect_ok(set_station_source(s, "vmix-4", site("site-1")));
  // routes-it names site-1 in an action, so it must go. returns-only names site-1 only in return
  // actions, so it stays.
  s.presets["routes-it"] = Preset{"routes-it", "R", {{"site-2", slot("vmix-2", 1)}, {"site-1", slot("vmix-3", 1)}}, {}};
  s.presets["returns-only"] = Preset{"returns-only", "Q", {{"site-2", slot("vmix-1", 1)}},
                                     {{"site-1", site("site-1")}, {"site-3", site("site-1")}}};

  MatrixState expected = s;
  expected.remote_sites.erase("site-1");
  expected.return_routes.erase("site-1");
  expected.routes[slot("vmix-1", 1)] = FeedSource::none();
  expected.routes[slot("vmix-2", 3)] = FeedSource::none();
  expected.return_routes["site-2"] = FeedSource::none();
  // stations[3] is expected to be vmix-4, whose single input was site-1 and now becomes none.
  expected.stations[3].source = FeedSource::none();
  expected.presets.erase("routes-it");

  expect_ok(remove_site(s, "site-1"));
  // Comparing the whole state proves that nothing beyond the listed edits changed. Slot vmix-1:2
  // keeps site-2, and site-3's return keeps out(vmix-1).
  EXPECT_EQ(s, expected);
  EXPECT_EQ(s.routes.at(slot("vmix-1", 2)), site("site-2"));
  EXPECT_EQ(s.return_routes.at("site-3"), out("vmix-1"));
  EXPECT_TRUE(s.presets.count("returns-only"));

  // A second removal of the same site is refused.
  expect_refused(s, [](MatrixState& m) { return remove_site(m, "site-1"); }, ConfigError::site_not_found("site-1"));
}

// ---- routing into slots ----

TEST(ApplyRouteTest, RefusalsInCheckOrder) {
  MatrixState s = three_by_three();
  add_station_of(s, Protocol::UdpMpegTs, "10.0.0.1");  // vmix-4, no slots
  expect_ok(apply_route(s, slot("vmix-1", 1), site("site-1")));
  expect_ok(apply_route(s, slot("vmix-2", 1), out("vmix-1")));

  // The cases show the check order: the feed is checked first (an unknown site or station), then
  // the loop check, then the duplicate check, and the slot's existence last. Slot 4 or 7 still
  // yields the earlier error.
  struct Case {
    const char* what;
    DestinationId to;
    FeedSource feed;
    ConfigError error;
  } cases[] = {
      {"slot 4 does not exist", slot("vmix-1", 4), site("site-2"), ConfigError::destination_not_found("vmix-1:4")},
      {"slot 0 does not exist", slot("vmix-1", 0), FeedSource::none(), ConfigError::destination_not_found("vmix-1:0")},
      {"non-SRT station has no slots", slot("vmix-4", 1), site("site-2"),
       ConfigError::destination_not_found("vmix-4:1")},
      {"unknown station", slot("vmix-9", 1), FeedSource::none(), ConfigError::destination_not_found("vmix-9:1")},
      {"unknown site before slot", slot("vmix-1", 4), site("site-9"), ConfigError::site_not_found("site-9")},
      {"empty site id", slot("vmix-1", 2), site(""), ConfigError::site_not_found("")},
      {"unknown program output before slot", slot("vmix-9", 1), out("vmix-9"),
       ConfigError::station_not_found("vmix-9")},
      {"own output", slot("vmix-1", 2), out("vmix-1"), ConfigError::routing_cycle("vmix-1", "vmix-1")},
      {"own output before slot", slot("vmix-1", 7), out("vmix-1"), ConfigError::routing_cycle("vmix-1", "vmix-1")},
      {"direct loop", slot("vmix-1", 2), out("vmix-2"), ConfigError::routing_cycle("vmix-1", "vmix-2")},
      {"duplicate site", slot("vmix-1", 2), site("site-1"), ConfigError::duplicate_source("vmix-1")},
      {"duplicate before slot", slot("vmix-1", 4), site("site-1"), ConfigError::duplicate_source("vmix-1")},
  };
  // SCOPED_TRACE labels a failure with the case's text, since every case runs against the same
  // state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(s, [&](MatrixState& m) { return apply_route(m, c.to, c.feed); }, c.error);
  }
}

// The loop check walks back from the feed's station through program outputs stored in slots.
// Routing out(vmix-3) into vmix-1 reaches vmix-2 via vmix-3:2 and then vmix-1 via vmix-2:1, so it
// is refused.
TEST(ApplyRouteTest, LoopWalkFollowsSlotRoutesOnly) {
  MatrixState s = three_by_three();
  // vmix-1 -> vmix-2 -> vmix-3 through program outputs in slots.
  expect_ok(apply_route(s, slot("vmix-2", 1), out("vmix-1")));
  expect_ok(apply_route(s, slot("vmix-3", 2), out("vmix-2")));

  expect_refused(s, [](MatrixState& m) { return apply_route(m, slot("vmix-1", 1), out("vmix-3")); },
                 ConfigError::routing_cycle("vmix-1", "vmix-3"));
  EXPECT_EQ(ConfigError::routing_cycle("vmix-1", "vmix-3").display(),
            "routing station 'vmix-3''s output into station 'vmix-1' would create a routing loop");
  // Routing vmix-3 into vmix-2 is refused too, because vmix-3 already takes vmix-2's output one
  // step back.
  expect_refused(s, [](MatrixState& m) { return apply_route(m, slot("vmix-2", 2), out("vmix-3")); },
                 ConfigError::routing_cycle("vmix-2", "vmix-3"));
  // Forward along the chain is no loop.
  expect_ok(apply_route(s, slot("vmix-3", 1), out("vmix-1")));
  EXPECT_EQ(s.routes.at(slot("vmix-3", 1)), out("vmix-1"));

  // A station's single input is not an edge of the walk, and neither is a
  // return route.
  MatrixState t = three_by_three();
  expect_ok(set_station_source(t, "vmix-2", out("vmix-1")));
  expect_ok(set_return_route(t, "site-1", out("vmix-1")));
  expect_ok(apply_route(t, slot("vmix-1", 1), out("vmix-2")));
}

TEST(ApplyRouteTest, LoopWalkEndsOnStoredLoop) {
  // A hand-edited file may already hold a loop; the walk must still end.
  MatrixState s = three_by_three();
  s.routes[slot("vmix-1", 1)] = out("vmix-2");
  s.routes[slot("vmix-2", 1)] = out("vmix-1");
  // The walk starts at vmix-3, which has no slot inputs, so it never enters the stored
  // vmix-1/vmix-2 loop.
  expect_ok(apply_route(s, slot("vmix-1", 2), out("vmix-3")));
  // Starting at vmix-1, the walk meets both vmix-3 (through slot 2) and the stored loop through
  // vmix-2. It must still finish and report the cycle rather than loop forever.
  expect_refused(s, [](MatrixState& m) { return apply_route(m, slot("vmix-3", 1), out("vmix-1")); },
                 ConfigError::routing_cycle("vmix-3", "vmix-1"));
}

TEST(ApplyRouteTest, DuplicateRuleIsPerStation) {
  MatrixState s = three_by_three();
  expect_ok(apply_route(s, slot("vmix-1", 1), site("site-1")));
  expect_refused(s, [](MatrixState& m) { return apply_route(m, slot("vmix-1", 2), site("site-1")); },
                 ConfigError::duplicate_source("vmix-1"));
  // Routing a feed again to the slot that already holds it is accepted, because that slot's own
  // entry is not counted as a duplicate.
  expect_ok(apply_route(s, slot("vmix-1", 1), site("site-1")));  // the same slot again
  expect_ok(apply_route(s, slot("vmix-2", 1), site("site-1")));  // another station

  // A program output counts as a feed too.
  expect_ok(apply_route(s, slot("vmix-3", 1), out("vmix-1")));
  // out(vmix-1) already sits in vmix-3:1, so a second slot on vmix-3 is refused.
  expect_refused(s, [](MatrixState& m) { return apply_route(m, slot("vmix-3", 3), out("vmix-1")); },
                 ConfigError::duplicate_source("vmix-3"));

  // The station's own single input is not looked at.
  expect_ok(set_station_source(s, "vmix-2", site("site-2")));
  expect_ok(apply_route(s, slot("vmix-2", 2), site("site-2")));
}

TEST(ApplyRouteTest, NoneAlwaysRoutesAndMovesAreSeen) {
  MatrixState s = three_by_three();
  expect_ok(apply_route(s, slot("vmix-1", 1), site("site-1")));
  expect_ok(apply_route(s, slot("vmix-1", 3), site("site-2")));
  // Routing none to an empty slot, or to a filled one, is accepted.
  expect_ok(apply_route(s, slot("vmix-1", 2), FeedSource::none()));
  expect_ok(apply_route(s, slot("vmix-1", 1), FeedSource::none()));
  // With slot 1 cleared, the feed may move to slot 2.
  expect_ok(apply_route(s, slot("vmix-1", 2), site("site-1")));
  EXPECT_EQ(s.routes.at(slot("vmix-1", 1)), FeedSource::none());
  EXPECT_EQ(s.routes.at(slot("vmix-1", 2)), site("site-1"));
  EXPECT_EQ(s.routes.at(slot("vmix-1", 3)), site("site-2"));
  // Clearing writes none instead of erasing, so routes keeps one entry per slot: 3 stations × 3
  // slots = 9.
  EXPECT_EQ(s.routes.size(), 9u);
}

// ---- return routes ----

TEST(ReturnRouteTest, ChecksSiteThenFeed) {
  MatrixState s = three_by_three();
  // The site being set is checked before its feed, so an unknown site wins over an unknown
  // station. A return route has no loop or duplicate check: site-1 may return its own feed, and
  // two sites may share one.
  struct Case {
    const char* what;
    const char* site_id;
    FeedSource feed;
    ConfigError error;
  } cases[] = {
      {"unknown site first", "site-9", out("vmix-9"), ConfigError::site_not_found("site-9")},
      {"unknown feed site", "site-1", site("site-8"), ConfigError::site_not_found("site-8")},
      {"unknown feed station", "site-1", out("vmix-8"), ConfigError::station_not_found("vmix-8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(s, [&](MatrixState& m) { return set_return_route(m, c.site_id, c.feed); }, c.error);
  }

  expect_ok(set_return_route(s, "site-1", site("site-1")));
  expect_ok(set_return_route(s, "site-2", site("site-1")));
  expect_ok(set_return_route(s, "site-3", out("vmix-2")));
  EXPECT_EQ(s.return_routes.at("site-1"), site("site-1"));
  EXPECT_EQ(s.return_routes.at("site-2"), site("site-1"));
  EXPECT_EQ(s.return_routes.at("site-3"), out("vmix-2"));

  // A site loaded without its return entry gets one.
  s.return_routes.erase("site-3");
  expect_ok(set_return_route(s, "site-3", FeedSource::none()));
  EXPECT_EQ(s.return_routes.at("site-3"), FeedSource::none());
}

// ---- presets ----

TEST(PresetTest, ApplyResetsAllRouting) {
  MatrixState s = three_by_three();
  expect_ok(apply_route(s, slot("vmix-1", 1), site("site-2")));
  expect_ok(apply_route(s, slot("vmix-2", 3), out("vmix-1")));
  expect_ok(set_return_route(s, "site-1", site("site-3")));
  expect_ok(set_return_route(s, "site-3", out("vmix-2")));
  s.presets["p"] = Preset{"p", "One", {{"site-1", slot("vmix-1", 2)}}, {}};

  MatrixState expected = s;
  for (auto& [key, feed] : expected.routes) feed = FeedSource::none();
  for (auto& [id, feed] : expected.return_routes) feed = FeedSource::none();
  // The preset's single action routes site-1 into vmix-1:2. All earlier routing, including the
  // returns set above, ends as none.
  expected.routes[slot("vmix-1", 2)] = site("site-1");

  expect_ok(apply_preset(s, "p"));
  EXPECT_EQ(s, expected);
}

// Actions run in list order, so a later action on the same slot or site wins. A site may fill
// several slots, because the per-station duplicate rule does not apply.
TEST(PresetTest, ActionsAndReturnActionsInOrder) {
  MatrixState s = three_by_three();
  s.return_routes.erase("site-2");  // as loaded from a file without it
  s.presets["p"] = Preset{"p",
                          "Many",
                          {{"site-1", slot("vmix-1", 1)},
                           {"site-1", slot("vmix-1", 2)},  // no duplicate rule
                           {"site-2", slot("vmix-3", 3)},
                           {"site-3", slot("vmix-3", 3)}},  // later wins
                          {{"site-1", out("vmix-2")},
                           {"site-2", out("vmix-9")},  // feed not checked; entry inserted
                           {"site-1", site("site-3")}}};  // later wins
  expect_ok(apply_preset(s, "p"));
  // The reset keeps all 9 slot entries: untouched slots hold none instead of being removed.
  EXPECT_EQ(s.routes.size(), 9u);
  EXPECT_EQ(s.routes.at(slot("vmix-1", 1)), site("site-1"));
  EXPECT_EQ(s.routes.at(slot("vmix-1", 2)), site("site-1"));
  EXPECT_EQ(s.routes.at(slot("vmix-3", 3)), site("site-3"));
  EXPECT_EQ(s.routes.at(slot("vmix-2", 1)), FeedSource::none());
  EXPECT_EQ(s.return_routes.at("site-1"), site("site-3"));
  // A return action's feed is not validated, so out(vmix-9) is stored, and site-2's erased entry
  // is created again.
  EXPECT_EQ(s.return_routes.at("site-2"), out("vmix-9"));
  // site-3 had no return action, so the reset leaves it none.
  EXPECT_EQ(s.return_routes.at("site-3"), FeedSource::none());
}

// Most presets here pair a valid action with a failing one, so each refusal covers a preset that
// is only partly applicable.
TEST(PresetTest, FailingPresetChangesNothing) {
  MatrixState s = three_by_three();
  for (int i = 0; i < 2; ++i) expect_ok(add_site(s, "More", Protocol::Srt, {}));  // site-4, site-5
  expect_ok(apply_route(s, slot("vmix-2", 2), site("site-4")));
  expect_ok(set_return_route(s, "site-1", site("site-2")));
  s.presets["bad-slot"] = Preset{"bad-slot", "", {{"site-1", slot("vmix-1", 1)}, {"site-2", slot("vmix-3", 4)}}, {}};
  s.presets["gone-station"] =
      Preset{"gone-station", "", {{"site-1", slot("vmix-1", 1)}, {"site-2", slot("vmix-7", 1)}}, {}};
  s.presets["site-first"] = Preset{"site-first", "", {{"site-9", slot("vmix-9", 1)}}, {}};
  s.presets["action-order"] =
      Preset{"action-order", "", {{"site-1", slot("vmix-1", 9)}, {"site-9", slot("vmix-1", 1)}}, {}};
  s.presets["actions-before-returns"] =
      Preset{"actions-before-returns", "", {{"site-1", slot("vmix-8", 1)}}, {{"site-9", FeedSource::none()}}};
  s.presets["returns"] = Preset{"returns", "", {{"site-1", slot("vmix-1", 1)}}, {{"site-5", site("site-1")}}};
  // remove_site drops only presets whose actions name the site, so returns survives naming a
  // now-missing site-5.
  expect_ok(remove_site(s, "site-5"));  // the preset names it only in a return action, so it stays
  ASSERT_TRUE(s.presets.count("returns"));

  struct Case {
    const char* preset;
    ConfigError error;
  } cases[] = {
      {"evening", ConfigError::destination_not_found("evening")},
      {"bad-slot", ConfigError::destination_not_found("vmix-3:4")},
      {"gone-station", ConfigError::destination_not_found("vmix-7:1")},
      {"site-first", ConfigError::site_not_found("site-9")},
      {"action-order", ConfigError::destination_not_found("vmix-1:9")},
      {"actions-before-returns", ConfigError::destination_not_found("vmix-8:1")},
      {"returns", ConfigError::site_not_found("site-5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    expect_refused(s, [&](MatrixState& m) { return apply_preset(m, c.preset); }, c.error);
  }
}

TEST(PresetTest, Remove) {
  MatrixState s = three_by_three();
  s.presets["morning"] = Preset{"morning", "Morning", {}, {}};
  // An unknown preset id is again reported as destination_not_found, with the display text checked
  // below.
  expect_refused(s, [](MatrixState& m) { return remove_preset(m, "evening"); },
                 ConfigError::destination_not_found("evening"));
  EXPECT_EQ(ConfigError::destination_not_found("evening").display(), "destination 'evening' not found");
  expect_ok(remove_preset(s, "morning"));
  EXPECT_TRUE(s.presets.empty());
}

}  // namespace
}  // namespace vantorelle
