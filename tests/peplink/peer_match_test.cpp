/*
 * Tests identify_peplink_peer, which reads the device_subnets table from the config file, finds
 * the device whose subnet holds a peer's address and records it as the site's link. One match sets
 * the link and, given an EventLog, logs the device's name from the published snapshot or else its
 * serial. No match, several matches, or an unreadable or unparsable file remove the old link.
 * Without the component nothing changes, a missing file is rewritten with defaults, and the
 * peplink_peer_identifier callback applies matches on a thread pool in call order.
 */
#include "peplink/peer_match.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peplink/config.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// Sets only the serial and name; the other fields keep their defaults.
PeplinkDevice device(std::string sn, std::string name) {
  PeplinkDevice d;
  d.sn = std::move(sn);
  d.name = std::move(name);
  return d;
}

TEST(PeerMatchTest, PeplinkPeerIdentification) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    std::vector<PeplinkDevice> polled;
    const char* peer;
    bool with_bookkeeping;
    std::optional<std::string> link;  // the site's link afterwards
    std::vector<std::string> events;
  } cases[] = {
      {"one subnet holds the peer; the poll names the device",
       R"({"device_subnets": {"SN-1": "10.0.0.0/8", "SN-2": "192.168.0.0/16"}})",
       {device("SN-2", "Van 2"), device("SN-1", "Van 1")},
       "10.20.30.40",
       true,
       "SN-1",
       {"Source Quay: connected via Peplink device Van 1"}},
      {"the poll does not list the device: its sn stands in",
       R"({"device_subnets": {"SN-1": "10.0.0.0/8"}})",
       {device("SN-9", "Other")},
       "10.0.0.1",
       true,
       "SN-1",
       {"Source Quay: connected via Peplink device SN-1"}},
      {"no bookkeeping: linked, no event",
       R"({"device_subnets": {"SN-1": "10.0.0.0/8"}})",
       {device("SN-1", "Van 1")},
       "10.0.0.1",
       false,
       "SN-1",
       {}},
      {"IPv6 peer", R"({"device_subnets": {"SN-6": "fd00::/8"}})", {}, "fd12::5", true, "SN-6",
       {"Source Quay: connected via Peplink device SN-6"}},
      {"two subnets hold the peer: the old link goes",
       R"({"device_subnets": {"SN-1": "10.0.0.0/8", "SN-2": "10.1.0.0/16"}})",
       {device("SN-1", "Van 1")},
       "10.1.2.3",
       true,
       std::nullopt,
       {}},
      {"no subnet holds the peer: the old link goes", R"({"device_subnets": {"SN-1": "10.0.0.0/8"}})", {},
       "172.16.0.1", true, std::nullopt, {}},
      {"an unreadable file counts as no subnets", std::nullopt, {}, "10.0.0.1", true, std::nullopt, {}},
      {"a file that does not parse counts as no subnets", "not json", {}, "10.0.0.1", true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedProgramData data;
    std::filesystem::create_directories(data.data_folder());
    const auto path = data.data_folder() / "peplink_config.json";
    // Init runs before the case's content is written, so that content replaces whatever init left
    // at the path.
    auto state = PeplinkState::init(path);
    ASSERT_TRUE(state) << state.error();
    if (c.file) {
      test::write_file(path, *c.file);
    } else {
      // A folder in the file's place cannot be read.
      std::filesystem::remove(path);
      std::filesystem::create_directory(path);
    }
    PeplinkSnapshot snapshot;
    snapshot.devices = c.polled;
    // The published device list is where the event looks up the device's name.
    state->publish(snapshot);

    PeplinkLinks links;
    // Each case starts from an OLD link, so cases expecting nullopt show a stale link being
    // removed.
    links.set("site-2", "OLD");
    Source site;
    site.id = "site-2";
    site.name = "Quay";
    EventLog events;
    const std::optional<PeplinkState> given(*state);
    // A null event log means no bookkeeping: the link still changes but no event is recorded.
    identify_peplink_peer(given, links, c.with_bookkeeping ? &events : nullptr,
                          IdentifiedPeer{site.id, "Source " + site.name, ip::make_address(c.peer)});

    // In the two-subnet case the peer lies in both a /8 and a /16; the narrower one is not
    // preferred and the site ends unlinked.
    EXPECT_EQ(links.device_for_site("site-2"), c.link);
    std::vector<std::string> messages;
    for (const auto& e : events.snapshot()) messages.push_back(e.message);
    EXPECT_EQ(messages, c.events);
    if (c.file) {
      EXPECT_EQ(test::read_file(path), *c.file) << "the lookup only reads the file";
    }
  }
}

TEST(PeerMatchTest, PeplinkPeerIdentificationWithoutTheComponentChangesNothing) {
  test::ScopedProgramData data;
  PeplinkLinks links;
  links.set("site-2", "OLD");
  Source site;
  site.id = "site-2";
  site.name = "Quay";
  EventLog events;
  // With no state the link and event log stay as they were.
  identify_peplink_peer(std::nullopt, links, &events, IdentifiedPeer{site.id, "Source Quay", ip::make_address("10.0.0.1")});
  EXPECT_EQ(links.device_for_site("site-2"), "OLD");
  EXPECT_TRUE(events.snapshot().empty());
  // Without state no callback is produced, and no config file is created.
  EXPECT_FALSE(peplink_peer_identifier(std::nullopt, links, events, nullptr));
  EXPECT_FALSE(std::filesystem::exists(data.data_folder() / "peplink_config.json"));
}

TEST(PeerMatchTest, PeplinkPeerIdentificationWritesTheDefaultFileWhenItIsMissing) {
  test::ScopedProgramData data;
  std::filesystem::create_directories(data.data_folder());
  const auto path = data.data_folder() / "peplink_config.json";
  auto state = PeplinkState::init(path);
  ASSERT_TRUE(state) << state.error();
  std::filesystem::remove(path);
  PeplinkLinks links;
  links.set("site-2", "OLD");
  const std::optional<PeplinkState> given(*state);
  // The lookup finds the file missing, writes the default config with no subnets, and so unlinks
  // the site.
  identify_peplink_peer(given, links, nullptr, IdentifiedPeer{"site-2", "Source Quay", ip::make_address("10.0.0.1")});
  EXPECT_EQ(links.device_for_site("site-2"), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(PeplinkConfig::load_or_default(path), PeplinkConfig{});
}

TEST(PeerMatchTest, TheCallbackMatchesOnTheBlockingPoolInTheOrderOfThePeers) {
  test::ScopedProgramData data;
  std::filesystem::create_directories(data.data_folder());
  const auto path = data.data_folder() / "peplink_config.json";
  auto state = PeplinkState::init(path);
  ASSERT_TRUE(state) << state.error();
  test::write_file(path, R"({"device_subnets": {"SN-A": "10.0.0.0/8", "SN-B": "172.16.0.0/12"}})");
  // Four threads, yet matches must still land in call order.
  auto pool = std::make_shared<boost::asio::thread_pool>(4);
  PeplinkLinks links;
  EventLog events;
  const auto identified = peplink_peer_identifier(*state, links, events, pool);
  ASSERT_TRUE(identified);
  // Peers of one site one after the other: the last one's device stays.
  for (int i = 0; i < 20; ++i) {
    // Even i gives the 10/8 peer and odd i the 172.16/12 peer; the last call, i = 19, is odd, so
    // SN-B must win.
    identified(IdentifiedPeer{"site-1", "Source One", ip::make_address(i % 2 ? "172.16.0.9" : "10.0.0.9")});
  }
  // Waits for every queued match before checking.
  pool->join();
  EXPECT_EQ(links.device_for_site("site-1"), "SN-B");
  const auto all = events.snapshot();
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all.back().message, "Source One: connected via Peplink device SN-B");
}

}  // namespace
}  // namespace vantorelle
