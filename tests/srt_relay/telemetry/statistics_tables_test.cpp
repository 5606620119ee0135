/*
 * Exercises the four telemetry tables through a table of cases: per-key traffic counters, SRT
 * socket statistics, endpoint diagnostics and the connection tracker. Each case runs on a fresh
 * set of tables. A case's steps write to the tables between two utc_now readings, and its check
 * then reads them back, so any time a table stamps can be bounded by that window. Two further
 * tests show that copies of a table object see the same data, and that concurrent counter adds
 * from several threads lose nothing while a reader watches.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "srt_relay/telemetry/connection_tracker.hpp"
#include "srt_relay/telemetry/endpoint_diagnostics.hpp"
#include "srt_relay/telemetry/srt_socket_stats.hpp"
#include "srt_relay/telemetry/traffic_stats.hpp"

namespace vantorelle {
namespace {

// One of each table, all default-constructed and so empty; the loop below builds a new Tables for
// every case, so no case sees another's writes.
struct Tables {
  TrafficStats traffic;
  SrtSocketStats srt;
  EndpointDiagnostics diagnostics;
  ConnectionTracker tracker;
};

// Each case runs its steps on fresh tables between two clock readings and
// checks what a reader of the tables sees afterwards.
struct Case {
  const char* name;
  std::function<void(Tables&)> steps;
  // check gets the tables as const, so it can only read them through get and is_connected; before
  // and after bracket every timestamp the steps could have written.
  std::function<void(const Tables&, UtcTime before, UtcTime after)> check;
};

// True only when the optional holds a time inside the closed interval [before, after]; an absent
// time gives false, so EXPECT_TRUE(within(...)) also asserts that the time is present.
bool within(const std::optional<UtcTime>& t, UtcTime before, UtcTime after) {
  return t && *t >= before && *t <= after;
}

TEST(StatisticsTablesTest, EdgeCases) {
  const std::vector<Case> cases = {
      {"keys never written read as empty or absent", [](Tables&) {},
       [](const Tables& t, UtcTime, UtcTime) {
         // A read of a key that was never written does not fail: traffic and diagnostics return
         // default values, SRT statistics return an empty optional, and the tracker reports not
         // connected.
         EXPECT_EQ(t.traffic.get("site-1"), RelayTraffic{});
         EXPECT_EQ(t.diagnostics.get("site-1"), EndpointDiagnosticsEntry{});
         EXPECT_FALSE(t.srt.get("site-1").has_value());
         EXPECT_FALSE(t.tracker.is_connected("site-1"));
       }},
      {"a counter counts bytes and datagrams without a connection time",
       [](Tables& t) {
         t.traffic.counter("site-1").add(1316);
         t.traffic.counter("site-1").add(188);
       },
       [](const Tables& t, UtcTime, UtcTime) {
         // RelayTraffic is {bytes_total, packets_total, connected_since}: 1316 + 188 = 1504 bytes
         // over 2 add calls, and counting alone never sets connected_since.
         EXPECT_EQ(t.traffic.get("site-1"), (RelayTraffic{1504, 2, std::nullopt}));
       }},
      {"mark_connected after counting restarts from zero with the new time",
       [](Tables& t) {
         t.traffic.counter("push_vmix-1:1").add(1000);
         // mark_connected resets the key's counters, so the 1000 bytes added before it are dropped
         // and only the later 7 remain, as 1 packet.
         t.traffic.mark_connected("push_vmix-1:1");
         t.traffic.counter("push_vmix-1:1").add(7);
       },
       [](const Tables& t, UtcTime before, UtcTime after) {
         const auto r = t.traffic.get("push_vmix-1:1");
         EXPECT_EQ(r.bytes_total, 7u);
         EXPECT_EQ(r.packets_total, 1u);
         EXPECT_TRUE(within(r.connected_since, before, after));
       }},
      {"mark_disconnected keeps the counters and clears the time",
       [](Tables& t) {
         t.traffic.mark_connected("site-2");
         t.traffic.counter("site-2").add(50);
         // mark_disconnected clears only connected_since; the 50 bytes and the 1 packet stay
         // readable.
         t.traffic.mark_disconnected("site-2");
       },
       [](const Tables& t, UtcTime, UtcTime) {
         EXPECT_EQ(t.traffic.get("site-2"), (RelayTraffic{50, 1, std::nullopt}));
       }},
      {"mark_disconnected of an unknown key creates nothing",
       [](Tables& t) {
         // Called twice on a key that was never written; the key must still read as a default
         // RelayTraffic afterwards.
         t.traffic.mark_disconnected("site-3");
         t.traffic.mark_disconnected("site-3");
       },
       [](const Tables& t, UtcTime, UtcTime) { EXPECT_EQ(t.traffic.get("site-3"), RelayTraffic{}); }},
      {"record_disconnected of a key never connected counts no connection",
       [](Tables& t) { t.diagnostics.record_disconnected("site-4"); },
       [](const Tables& t, UtcTime before, UtcTime after) {
         const auto e = t.diagnostics.get("site-4");
         // Only record_connected raises reconnect_count, so a disconnect alone leaves it at 0
         // while still stamping last_disconnected.
         EXPECT_EQ(e.reconnect_count, 0u);
         EXPECT_FALSE(e.last_connected);
         EXPECT_TRUE(within(e.last_disconnected, before, after));
         EXPECT_FALSE(e.last_error);
       }},
      {"record_error of a key never connected counts no connection",
       [](Tables& t) { t.diagnostics.record_error("site-5", "listener failed to bind 0.0.0.0:5005: busy"); },
       [](const Tables& t, UtcTime before, UtcTime after) {
         const auto e = t.diagnostics.get("site-5");
         // An error stamps last_error and last_error_at but neither counts a connection nor sets
         // last_connected.
         EXPECT_EQ(e.reconnect_count, 0u);
         EXPECT_EQ(e.last_error, "listener failed to bind 0.0.0.0:5005: busy");
         EXPECT_TRUE(within(e.last_error_at, before, after));
         EXPECT_FALSE(e.last_connected);
       }},
      {"the first connection counts 1 and the last error survives connections",
       [](Tables& t) {
         t.diagnostics.record_error("program_out_vmix-1", "first");
         t.diagnostics.record_error("program_out_vmix-1", "second");
         t.diagnostics.record_connected("program_out_vmix-1");
         t.diagnostics.record_disconnected("program_out_vmix-1");
         t.diagnostics.record_connected("program_out_vmix-1");
       },
       [](const Tables& t, UtcTime before, UtcTime after) {
         const auto e = t.diagnostics.get("program_out_vmix-1");
         // Two record_connected calls give 2, so the first connection counts 1, not 0; the errors
         // recorded earlier are not cleared by connecting, and the later one, "second", is the one
         // kept.
         EXPECT_EQ(e.reconnect_count, 2u);
         EXPECT_EQ(e.last_error, "second");
         EXPECT_TRUE(within(e.last_connected, before, after));
         EXPECT_TRUE(within(e.last_disconnected, before, after));
         // The steps run in order inside the window, so the final connect is stamped no earlier
         // than the disconnect before it.
         EXPECT_LE(*e.last_disconnected, *e.last_connected);
       }},
      {"a deleted site's id reused: old traffic stays, diagnostics and SRT statistics are gone",
       [](Tables& t) {
         t.traffic.mark_connected("site-6");
         t.traffic.counter("site-6").add(99);
         t.diagnostics.record_connected("site-6");
         t.srt.update("site-6", {12, 3, 4});
         t.tracker.set_connected("site-6", true);
         // deletion as the API handlers do it
         t.tracker.set_connected("site-6", false);
         // These deletion steps clear the tracker, the diagnostics and the SRT statistics but make
         // no traffic call, so a reused id still reads the old totals of 99 bytes and 1 packet.
         t.diagnostics.remove("site-6");
         t.srt.remove("site-6");
       },
       [](const Tables& t, UtcTime, UtcTime) {
         const auto r = t.traffic.get("site-6");
         EXPECT_EQ(r.bytes_total, 99u);
         EXPECT_EQ(r.packets_total, 1u);
         EXPECT_EQ(t.diagnostics.get("site-6"), EndpointDiagnosticsEntry{});
         EXPECT_FALSE(t.srt.get("site-6"));
         EXPECT_FALSE(t.tracker.is_connected("site-6"));
       }},
      {"SRT statistics are replaced by the next item and stay until removed",
       [](Tables& t) {
         t.srt.update("return_site-1", {10, 1, 2});
         t.srt.update("return_site-1", {20, 5, 6});
         // Removing a key that was never stored is accepted and leaves the other key alone.
         t.srt.remove("return_site-2");
       },
       [](const Tables& t, UtcTime, UtcTime) {
         // The second update replaced the whole entry rather than adding to it: the result is {20,
         // 5, 6}, not {30, 6, 8}.
         EXPECT_EQ(t.srt.get("return_site-1"), (SrtSocketStatsEntry{20, 5, 6}));
       }},
      {"the tracker adds and removes keys idempotently",
       [](Tables& t) {
         // set_connected acts like inserting into and erasing from a set: repeating true or false
         // changes nothing, and false on an unknown key is accepted.
         t.tracker.set_connected("a", true);
         t.tracker.set_connected("a", true);
         t.tracker.set_connected("b", true);
         t.tracker.set_connected("b", false);
         t.tracker.set_connected("b", false);
         t.tracker.set_connected("c", false);
       },
       [](const Tables& t, UtcTime, UtcTime) {
         EXPECT_TRUE(t.tracker.is_connected("a"));
         EXPECT_FALSE(t.tracker.is_connected("b"));
         EXPECT_FALSE(t.tracker.is_connected("c"));
       }},
      {"keys compare byte for byte",
       [](Tables& t) {
         t.traffic.counter("site-1").add(1);
         t.tracker.set_connected("site-1", true);
         // An 8-byte key holding an embedded NUL and a trailing x; it must not match the 6-byte
         // "site-1", so keys are compared as whole std::string contents, not as C strings.
         t.diagnostics.record_connected(std::string("site-1\0x", 8));
       },
       [](const Tables& t, UtcTime, UtcTime) {
         // A different case and a trailing space each make a different key, so lookups neither
         // fold case nor trim.
         EXPECT_EQ(t.traffic.get("Site-1"), RelayTraffic{});
         EXPECT_EQ(t.traffic.get("site-1 "), RelayTraffic{});
         EXPECT_FALSE(t.tracker.is_connected("SITE-1"));
         EXPECT_EQ(t.diagnostics.get("site-1").reconnect_count, 0u);
         EXPECT_EQ(t.diagnostics.get(std::string("site-1\0x", 8)).reconnect_count, 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tables t;
    // before is read just before the steps and after just after them, so every stamp the steps
    // make falls between the two.
    const auto before = utc_now();
    c.steps(t);
    const auto after = utc_now();
    c.check(t, before, after);
  }
}

// Copying a table object gives another handle to the same data: writes through each copy show up
// in the original. A default-constructed table, by contrast, starts empty.
TEST(StatisticsTablesTest, CopiesShareOneTable) {
  TrafficStats traffic;
  SrtSocketStats srt;
  EndpointDiagnostics diagnostics;
  ConnectionTracker tracker;
  auto traffic2 = traffic;
  auto srt2 = srt;
  auto diagnostics2 = diagnostics;
  auto tracker2 = tracker;
  traffic2.counter("k").add(5);
  srt2.update("k", {1, 2, 3});
  diagnostics2.record_connected("k");
  tracker2.set_connected("k", true);
  EXPECT_EQ(traffic.get("k").bytes_total, 5u);
  EXPECT_TRUE(srt.get("k"));
  EXPECT_EQ(diagnostics.get("k").reconnect_count, 1u);
  EXPECT_TRUE(tracker.is_connected("k"));
  // A fresh table is its own.
  EXPECT_EQ(TrafficStats{}.get("k"), RelayTraffic{});
}

TEST(StatisticsTablesTest, ConcurrentAddsLoseNoDatagram) {
  TrafficStats traffic;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each lambda captures traffic by value; the counts still meet in one table only because
    // copies share their data, as the test above shows.
    threads.emplace_back([traffic, i]() mutable {
      const std::string own = "own-" + std::to_string(i);
      for (int n = 0; n < kPerThread; ++n) {
        traffic.counter("shared").add(3);
        traffic.counter(own).add(1);
      }
    });
  }
  // A reader alongside the writers sees monotonically growing counters.
  std::uint64_t last = 0;
  // Reads the shared key while the writers run; packets_total must never decrease from one read to
  // the next.
  for (int n = 0; n < 1000; ++n) {
    const auto seen = traffic.get("shared").packets_total;
    EXPECT_GE(seen, last);
    last = seen;
  }
  for (auto& t : threads) t.join();
  // 3 bytes × 8 threads × 20000 adds = 480000 bytes, and 160000 packets; a lost update would leave
  // these short. connected_since stays empty because only counter was used.
  EXPECT_EQ(traffic.get("shared"), (RelayTraffic{3ull * kThreads * kPerThread, 1ull * kThreads * kPerThread, {}}));
  // Each thread's own key sees exactly its 20000 adds; adding 0ull makes the expected value
  // unsigned 64-bit, so it compares like packets_total.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(traffic.get("own-" + std::to_string(i)).packets_total, kPerThread + 0ull);
}

}  // namespace
}  // namespace vantorelle
