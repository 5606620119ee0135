#include "srt_relay/telemetry/relay_telemetry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorelle {
namespace {

std::vector<std::string> messages(const EventLog& events) {
  std::vector<std::string> out;
  for (const auto& e : events.snapshot()) out.push_back(e.message);
  return out;
}

TEST(RelayBookkeepingTest, EveryFormRecordsTheTablesAndOnlyItsOwnTrackerAndEvents) {
  struct Case {
    const char* name;
    std::optional<std::string> label;
    bool tracked;
    std::vector<std::string> events;
  } cases[] = {
      {"an ingest or program-out pull", "Source Quay", true, {"Source Quay connected", "Source Quay disconnected"}},
      {"a slot push: no events", std::nullopt, true, {}},
      {"a return feed: no tracker", "Return feed for Quay", false,
       {"Return feed for Quay connected", "Return feed for Quay disconnected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBookkeeping book;
    book.key = "k";
    book.label = c.label;
    book.tracked = c.tracked;
    book.connected();
    EXPECT_EQ(book.telemetry.tracker.is_connected("k"), c.tracked);
    EXPECT_TRUE(book.telemetry.traffic.get("k").connected_since.has_value());
    EXPECT_EQ(book.telemetry.diagnostics.get("k").reconnect_count, 1u);
    book.disconnected();
    EXPECT_FALSE(book.telemetry.tracker.is_connected("k"));
    EXPECT_FALSE(book.telemetry.traffic.get("k").connected_since.has_value());
    EXPECT_TRUE(book.telemetry.diagnostics.get("k").last_disconnected.has_value());
    EXPECT_EQ(messages(book.events), c.events);
  }
}

TEST(RelayBookkeepingTest, AnErrorBecomesTheKeysLastError) {
  RelayBookkeeping book;
  book.key = "push_vmix-1:1";
  book.record_error("quiet");
  EXPECT_EQ(book.telemetry.diagnostics.get("push_vmix-1:1").last_error, "quiet");
}

}  // namespace
}  // namespace vantorelle
