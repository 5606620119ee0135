/*
 * Tests EventLog, a bounded list of timestamped messages that all copies of one log share. push
 * appends a message stamped with the current UTC time, and once the bound is reached the oldest
 * entry is dropped. snapshot returns the entries oldest first. json_text writes each entry as an
 * object holding a Z-suffixed UTC timestamp and the message.
 */
#include "config/event_log.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/json_forms.hpp"

namespace vantorelle {
namespace {

using namespace std::chrono;

TEST(EventLogTest, The501stEventPushesOutTheFirst) {
  EventLog log;
  for (int i = 1; i <= 501; ++i) log.push("event " + std::to_string(i));
  const auto events = log.snapshot();
  ASSERT_EQ(events.size(), 500u);
  // After 501 pushes the first entry was dropped, so entry i holds event i + 2.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].message, "event " + std::to_string(i + 2));
}

TEST(EventLogTest, CopiesShareOneListAndANewLogIsEmpty) {
  EventLog log;
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(json_text(log.snapshot()).value(), "[]");

  // The copy shares the original's list, so a push through either one shows up in both.
  EventLog copy = log;
  copy.push("Source Field A connected");
  log.push("Route applied");
  const auto events = log.snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Source Field A connected");
  EXPECT_EQ(events[1].message, "Route applied");
  EXPECT_EQ(copy.snapshot(), events);
  EXPECT_TRUE(EventLog().snapshot().empty()) << "a new log is a separate list";
}

TEST(EventLogTest, PushStampsTheCurrentTime) {
  EventLog log;
  const UtcTime before = utc_now();
  log.push("x");
  const UtcTime after = utc_now();
  const auto events = log.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_LE(before, events[0].timestamp);
  EXPECT_LE(events[0].timestamp, after);
}

TEST(EventLogTest, JsonFormOfEntries) {
  // Fractional seconds are written with as many digits as they need: 40 ms gives .040, 123456700
  // ns gives nine digits, and a whole second gives no fraction.
  const UtcTime second = sys_days{year{2026} / 3 / 9} + hours{14} + minutes{2} + seconds{5};
  struct Case {
    EventEntry entry;
    const char* json;
  } cases[] = {
      {{second, "Source Field A connected"},
       R"({"timestamp":"2026-03-09T14:02:05Z","message":"Source Field A connected"})"},
      {{second + milliseconds{40}, "quote \" and line\nfeed"},
       R"({"timestamp":"2026-03-09T14:02:05.040Z","message":"quote \" and line\nfeed"})"},
      {{second + nanoseconds{123'456'700}, ""}, R"({"timestamp":"2026-03-09T14:02:05.123456700Z","message":""})"},
  };
  std::vector<EventEntry> all;
  std::string array = "[";
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(c.entry).value(), c.json);
    all.push_back(c.entry);
    // A comma goes before every entry but the first, which is the only one appended while the
    // array is still just "[".
    array += (array.size() > 1 ? "," : "") + std::string(c.json);
  }
  EXPECT_EQ(json_text(all).value(), array + "]");
}

TEST(EventLogTest, ConcurrentPushesKeepEachWritersOrder) {
  EventLog log;
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the log; because copies share the list, every push
    // lands in the one list.
    threads.emplace_back([log, t] {
      for (int n = 0; n < kEach; ++n) log.push(std::to_string(t) + ":" + std::to_string(n));
    });
  }
  // A reader alongside the writers never sees more than the bound.
  threads.emplace_back([log] {
    for (int i = 0; i < 200; ++i) EXPECT_LE(log.snapshot().size(), EventLog::kMaxEvents);
  });
  for (auto& th : threads) th.join();

  const auto events = log.snapshot();
  // Eight writers times 300 pushes is 2400, far over the bound, so the log must end full.
  ASSERT_EQ(events.size(), EventLog::kMaxEvents);
  // Dropping is oldest-first, so each writer keeps an unbroken run of its
  // most recent events, in its own order.
  std::vector<int> last(kThreads, -1);
  for (const auto& e : events) {
    const auto colon = e.message.find(':');
    const int t = std::stoi(e.message.substr(0, colon));
    const int n = std::stoi(e.message.substr(colon + 1));
    // Each writer's surviving numbers must run on without gaps.
    if (last[t] >= 0) {
      EXPECT_EQ(n, last[t] + 1) << e.message;
    }
    last[t] = n;
  }
  for (int t = 0; t < kThreads; ++t) {
    if (last[t] >= 0) {
      // and must end at 299, its last push; a writer whose events were all dropped keeps -1 and is
      // skipped.
      EXPECT_EQ(last[t], kEach - 1) << "writer " << t;
    }
  }
}

}  // namespace
}  // namespace vantorelle
