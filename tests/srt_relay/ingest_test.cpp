#include "srt_relay/ingest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "peplink/config.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace ip = boost::asio::ip;

TEST(IngestTest, PortIsFiveThousandPlusIndexIn16Bits) {
  EXPECT_EQ(ingest_port(1), 5001);
  EXPECT_EQ(ingest_port(3), 5003);
  EXPECT_EQ(ingest_port(60535), 65535);
  EXPECT_EQ(ingest_port(60536), 0);
  EXPECT_EQ(ingest_port(65537), 5001);
}

TEST(IngestTest, BookkeepingIsKeyedBySiteIdAndLabelledByName) {
  Source site;
  site.id = "site-4";
  site.name = "Harbour cam";
  site.index = 4;
  auto book = IngestBookkeeping::for_site(site, ConnectionTracker{}, EventLog{}, TrafficStats{}, EndpointDiagnostics{});
  EXPECT_EQ(book.key, "site-4");
  EXPECT_EQ(book.label, "Source Harbour cam");

  book.connected();
  book.count(1316);
  book.count(188);
  EXPECT_TRUE(book.tracker.is_connected("site-4"));
  auto traffic = book.traffic.get("site-4");
  EXPECT_EQ(traffic.bytes_total, 1504u);
  EXPECT_EQ(traffic.packets_total, 2u);
  EXPECT_TRUE(traffic.connected_since.has_value());

  book.disconnected();
  EXPECT_FALSE(book.tracker.is_connected("site-4"));
  traffic = book.traffic.get("site-4");
  EXPECT_EQ(traffic.bytes_total, 1504u);
  EXPECT_FALSE(traffic.connected_since.has_value());
  const auto diag = book.diagnostics.get("site-4");
  EXPECT_EQ(diag.reconnect_count, 1u);
  EXPECT_TRUE(diag.last_connected.has_value());
  EXPECT_TRUE(diag.last_disconnected.has_value());

  std::vector<std::string> messages;
  for (const auto& e : book.events.snapshot()) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Source Harbour cam connected", "Source Harbour cam disconnected"}));
}

PeplinkDevice device(std::string sn, std::string name) {
  PeplinkDevice d;
  d.sn = std::move(sn);
  d.name = std::move(name);
  return d;
}

TEST(IngestTest, PeplinkPeerIdentification) {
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
    state->publish(snapshot);

    PeplinkLinks links;
    links.set("site-2", "OLD");
    Source site;
    site.id = "site-2";
    site.name = "Quay";
    auto book = IngestBookkeeping::for_site(site, ConnectionTracker{}, EventLog{}, TrafficStats{}, EndpointDiagnostics{});
    const std::optional<PeplinkState> given(*state);
    identify_peplink_peer(given, links, "site-2", ip::make_address(c.peer), c.with_bookkeeping ? &book : nullptr);

    EXPECT_EQ(links.device_for_site("site-2"), c.link);
    std::vector<std::string> messages;
    for (const auto& e : book.events.snapshot()) messages.push_back(e.message);
    EXPECT_EQ(messages, c.events);
    if (c.file) {
      EXPECT_EQ(test::read_file(path), *c.file) << "the lookup only reads the file";
    }
  }
}

TEST(IngestTest, PeplinkPeerIdentificationWithoutTheComponentChangesNothing) {
  test::ScopedProgramData data;
  PeplinkLinks links;
  links.set("site-2", "OLD");
  Source site;
  site.id = "site-2";
  site.name = "Quay";
  auto book = IngestBookkeeping::for_site(site, ConnectionTracker{}, EventLog{}, TrafficStats{}, EndpointDiagnostics{});
  identify_peplink_peer(std::nullopt, links, "site-2", ip::make_address("10.0.0.1"), &book);
  EXPECT_EQ(links.device_for_site("site-2"), "OLD");
  EXPECT_TRUE(book.events.snapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(data.data_folder() / "peplink_config.json"));
}

TEST(IngestTest, PeplinkPeerIdentificationWritesTheDefaultFileWhenItIsMissing) {
  test::ScopedProgramData data;
  std::filesystem::create_directories(data.data_folder());
  const auto path = data.data_folder() / "peplink_config.json";
  auto state = PeplinkState::init(path);
  ASSERT_TRUE(state) << state.error();
  std::filesystem::remove(path);
  PeplinkLinks links;
  links.set("site-2", "OLD");
  const std::optional<PeplinkState> given(*state);
  identify_peplink_peer(given, links, "site-2", ip::make_address("10.0.0.1"), nullptr);
  EXPECT_EQ(links.device_for_site("site-2"), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(PeplinkConfig::load_or_default(path), PeplinkConfig{});
}

}  // namespace
}  // namespace vantorelle
