#include "srt_relay/telemetry/relay_telemetry.hpp"

#include "srt_relay/relay_context.hpp"
#include "support/scoped_program_data.hpp"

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
      {"an output's sending spell: no tracker, no events", std::nullopt, false, {}},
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

// Two receivers of one site's return feed, the first leaving first: each is
// an event and a connection of the key, while the key's counters run from
// the first one's call to the last one's end.
TEST(RelayBookkeepingTest, ReceiversSharingAKeyEachBookTheirOwnConnectionAndTheKeyOnlyOnce) {
  RelayContext context;
  const RelayBookkeeping book = context.bookkeeping("return_site-1", std::nullopt, /*tracked=*/false);
  const TrafficStats& traffic = context.telemetry.traffic;

  book.receiver_connected("Return feed for Quay", /*first=*/true);
  const auto since = traffic.get("return_site-1").connected_since;
  ASSERT_TRUE(since.has_value());
  EXPECT_FALSE(context.telemetry.tracker.is_connected("return_site-1"));
  book.count(188);
  book.receiver_connected("Return feed for Harbour", /*first=*/false);
  EXPECT_EQ(traffic.get("return_site-1").connected_since, since);
  EXPECT_EQ(traffic.get("return_site-1").packets_total, 1u);

  book.receiver_disconnected("Return feed for Quay", /*last=*/false);
  EXPECT_EQ(traffic.get("return_site-1").connected_since, since);
  book.receiver_disconnected("Return feed for Harbour", /*last=*/true);
  EXPECT_FALSE(traffic.get("return_site-1").connected_since.has_value());
  EXPECT_EQ(traffic.get("return_site-1").packets_total, 1u);

  const auto diagnostics = context.telemetry.diagnostics.get("return_site-1");
  EXPECT_EQ(diagnostics.reconnect_count, 2u);
  EXPECT_TRUE(diagnostics.last_disconnected.has_value());
  EXPECT_EQ(messages(context.events),
            (std::vector<std::string>{"Return feed for Quay connected", "Return feed for Harbour connected",
                                      "Return feed for Quay disconnected", "Return feed for Harbour disconnected"}));
}

TEST(RelayBookkeepingTest, AnErrorBecomesTheKeysLastError) {
  RelayBookkeeping book;
  book.key = "push_vmix-1:1";
  book.record_error("quiet");
  EXPECT_EQ(book.telemetry.diagnostics.get("push_vmix-1:1").last_error, "quiet");
}

// A station that stays down is called every 2 s for hours: the log gets its
// failure once, then again at most once a minute, while the diagnostics
// always show the latest.
TEST(RelayBookkeepingTest, ARepeatedFailureIsLoggedOnceUntilItChangesOrTheRelayConnects) {
  test::ScopedProgramData data;
  RelayContext context;
  const RelayBookkeeping book = context.bookkeeping("push_vmix-1:1", std::nullopt);
  const RelayBookkeeping copy = book;
  const std::string refused = "push call to 10.0.0.5:14000 failed: connection refused";
  const std::string timed_out = "push call to 10.0.0.5:14000 failed: connection timed out";
  for (int i = 0; i < 5; ++i) (i % 2 ? copy : book).report_failure(refused);
  EXPECT_EQ(test::log_lines(), std::vector<std::string>{refused});
  book.report_failure(timed_out);
  book.report_failure(timed_out);
  EXPECT_EQ(test::log_lines(), (std::vector<std::string>{refused, timed_out}));
  EXPECT_EQ(context.telemetry.diagnostics.get("push_vmix-1:1").last_error, timed_out);

  // A connection in between: the next failure is news again.
  book.connected();
  book.report_failure(timed_out);
  EXPECT_EQ(test::log_lines(), (std::vector<std::string>{refused, timed_out, timed_out}));
}

TEST(RelayBookkeepingTest, CountsGoToTheKeysTrafficWithoutALookup) {
  RelayContext context;
  const RelayBookkeeping book = context.bookkeeping("site-1", "Source One");
  book.connected();
  for (int i = 0; i < 3; ++i) book.count(1316);
  EXPECT_EQ(context.telemetry.traffic.get("site-1").packets_total, 3u);
  EXPECT_EQ(context.telemetry.traffic.get("site-1").bytes_total, 3u * 1316u);
  // A new connection counts from zero again, through the same counter.
  book.disconnected();
  book.connected();
  book.count(188);
  EXPECT_EQ(context.telemetry.traffic.get("site-1").packets_total, 1u);
}

}  // namespace
}  // namespace vantorelle
