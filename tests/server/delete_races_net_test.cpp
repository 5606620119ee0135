// A delete that meets other requests on its id: once it has answered, nothing
// of the id runs (no relay, thumbnail, FFmpeg child or port), whatever else
// was asked at the same time, and the id added again is served by its own
// relays, with figures of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/app_state.hpp"
#include "server/relay_lifecycle.hpp"
#include "srt_relay/thumbnails.hpp"
#include "support/api_harness.hpp"
#include "support/eventually.hpp"
#include "support/loopback_http.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using test::ApiHarness;
using test::ApiHarnessOptions;
using test::status_line;
using testing::eventually;

// ThreadSanitizer reports a race from any run in which the two accesses
// meet unordered, not only from one that goes wrong, so under it half the
// rounds and clients show what the full count does elsewhere, at a fraction
// of its cost on a small machine; eight rounds still hold an SRT site's.
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 8;
constexpr int kClients = 8;
#else
constexpr int kRounds = 16;
constexpr int kClients = 16;
#endif

unsigned status_of(const HttpResponse& r) { return static_cast<unsigned>(r.result_int()); }

// Clients that send one request over and over, each on a thread of its own,
// until stopped; the statuses of their answers are kept.
class Hammer {
 public:
  Hammer(ApiHarness& api, int clients, std::string target, std::string body) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, &api, target, body] {
        while (!stopping_) {
          const unsigned status = status_of(body.empty() ? api.request(http::verb::post, target)
                                                         : api.post_json(target, body));
          std::lock_guard lock(mutex_);
          statuses_.insert(status);
          ++answered_;
        }
      });
    }
  }
  ~Hammer() { (void)stop(); }

  std::size_t answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

  // Stops the clients once their requests in flight are answered.
  std::set<unsigned> stop() {
    stopping_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::set<unsigned> statuses_;
  std::size_t answered_ = 0;
  std::vector<std::thread> threads_;
};

// The live FFmpeg children that write the id's thumbnail.
std::vector<pid_t> thumbnail_children_of(const std::string& id) {
  std::vector<pid_t> found;
  for (const auto& child : testing::live_children()) {
    for (const auto& arg : child.argv) {
      if (arg.ends_with("/" + id + ".jpg")) found.push_back(child.pid);
    }
  }
  return found;
}

// What of an id still runs: its relay keys, its thumbnail task and child.
std::vector<std::string> still_running(AppState& state, const std::string& id, const std::vector<std::string>& keys) {
  std::vector<std::string> running;
  for (const auto& key : keys) {
    if (state.sessions.is_running(key)) running.push_back(key);
  }
  if (thumbnail_process_running(state.thumbnails, id)) running.push_back(thumbnail_process_name(id));
  for (const pid_t pid : thumbnail_children_of(id)) running.push_back("thumbnail FFmpeg " + std::to_string(pid));
  return running;
}

std::string log_text() { return test::log_text(); }

nlohmann::json current_state(ApiHarness& api) { return nlohmann::json::parse(api.get("/api/state").body()); }

struct Meeting {
  const char* what;
  std::string target;
  std::string body;
  std::set<unsigned> statuses;  // what the meeting requests may answer
};

// Deletes `target` while a crowd of clients sends the meeting request; comes
// back once the delete and every request that met it have been answered,
// so nothing those requests started can still be on its way. False when the
// delete was not answered 204.
bool delete_amid(ApiHarness& api, const Meeting& meeting, const std::string& target) {
  Hammer hammer(api, kClients, meeting.target, meeting.body);
  EXPECT_TRUE(eventually([&] { return hammer.answered() >= kClients; }, 30s));
  const HttpResponse deleted = api.request(http::verb::delete_, target);
  EXPECT_EQ(status_line(deleted), "HTTP/1.1 204 No Content") << deleted.body();
  const std::set<unsigned> statuses = hammer.stop();
  EXPECT_TRUE(std::includes(meeting.statuses.begin(), meeting.statuses.end(), statuses.begin(), statuses.end()))
      << ::testing::PrintToString(statuses);
  return status_of(deleted) == 204;
}

// Round after round: the station is added, a crowd of clients sends the
// meeting request on it while another client deletes it; once the delete
// and the crowd have been answered, nothing of the station may run. Then it
// is added again with another host, and must be served by relays of its own.
void station_rounds(const Meeting& meeting) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  const std::vector<std::string> keys = {"push_vmix-1:1", "push_vmix-1:2", "push_vmix-1:3", "program_out_vmix-1",
                                         "output_vmix-1"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const HttpResponse added = api.post_json("/api/stations", R"({"name":"Main","host":"127.0.0.1"})");
    ASSERT_EQ(status_line(added), "HTTP/1.1 201 Created") << added.body();
    ASSERT_EQ(nlohmann::json::parse(added.body()).at("id"), "vmix-1");

    if (!delete_amid(api, meeting, "/api/stations/vmix-1")) return;
    const auto running = still_running(api.state(), "vmix-1", keys);
    ASSERT_TRUE(running.empty()) << ::testing::PrintToString(running);
    // Its program-out thumbnail read the station's group.
    EXPECT_FALSE(testing::udp_bound(16001));
  }

  // Added again with another host, the station is served by relays of its
  // own: they call the new host, and its slot shows that connection alone.
  const auto slot_out = testing::free_udp_port();
  testing::PeerProcess listener({"srt-live-transmit", "-q", "-loglevel:fatal", "srt://127.0.0.9:12011?mode=listener",
                                 "udp://127.0.0.1:" + std::to_string(slot_out)});
  const HttpResponse again = api.post_json("/api/stations", R"({"name":"Studio B","host":"127.0.0.9"})");
  ASSERT_EQ(status_line(again), "HTTP/1.1 201 Created") << again.body();
  ASSERT_TRUE(eventually([&] { return api.state().telemetry.tracker.is_connected("push_vmix-1:1"); }, 30s))
      << log_text();
  const auto station = current_state(api).at("stations").at(0);
  ASSERT_EQ(station.at("name"), "Studio B");
  const auto slot = station.at("slot_diagnostics").at(0);
  EXPECT_EQ(slot.at("reconnect_count"), 1) << slot;
  EXPECT_TRUE(slot.at("last_error").is_null()) << slot;
  EXPECT_EQ(log_text().find("panic"), std::string::npos) << log_text();
}

TEST(DeleteRacesNetTest, AStationDeletedWhileItsRelaysAreRestartedLeavesNothingRunningAndComesBackFresh) {
  const Meeting meetings[] = {
      {"srt-config", "/api/stations/vmix-1/srt-config", R"({"latency_ms":150})", {204, 404}},
      {"ports", "/api/stations/vmix-1/ports", R"({"slot_base_port":12011})", {204, 404}},
  };
  for (const auto& meeting : meetings) {
    SCOPED_TRACE(meeting.what);
    station_rounds(meeting);
  }
}

// The same for a site, mostly UDP, every eighth round SRT (each listens on
// the site's port, 5001, which a UDP site added next must find free); added
// again as an SRT site under a new name, its own listener takes the
// encoder's call, booked under the new name.
void site_rounds(const Meeting& meeting) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool udp = round % 8 != 7;
    const HttpResponse added =
        api.post_json("/api/sites", udp ? R"({"name":"Field","protocol":"UdpMpegTs"})" : R"({"name":"Field"})");
    ASSERT_EQ(status_line(added), "HTTP/1.1 201 Created") << added.body();
    ASSERT_EQ(nlohmann::json::parse(added.body()).at("id"), "site-1");

    if (!delete_amid(api, meeting, "/api/sites/site-1")) return;
    const auto running = still_running(api.state(), "site-1", {"site-1"});
    ASSERT_TRUE(running.empty()) << ::testing::PrintToString(running);
    // The ingest's port (which libsrt holds for seconds after an SRT
    // listener's close) and the group the thumbnail's FFmpeg read.
    EXPECT_FALSE(testing::udp_bound(5001));
    EXPECT_FALSE(testing::udp_bound(15001));
  }

  const HttpResponse again = api.post_json("/api/sites", R"({"name":"Field B"})");
  ASSERT_EQ(status_line(again), "HTTP/1.1 201 Created") << again.body();
  std::unique_ptr<testing::PeerProcess> encoder;
  const auto udp_in = testing::free_udp_port();
  ASSERT_TRUE(eventually(
      [&] {
        // A caller that came before the listener was up is started again.
        if (!encoder || !encoder->running()) {
          encoder = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
              "srt-live-transmit", "-q", "-loglevel:fatal", "udp://127.0.0.1:" + std::to_string(udp_in),
              "srt://127.0.0.1:5001"});
        }
        return api.state().telemetry.tracker.is_connected("site-1");
      },
      30s, 100ms))
      << log_text();
  std::vector<std::string> connects;
  for (const auto& e : nlohmann::json::parse(api.get("/api/events").body())) {
    const std::string message = e.at("message");
    if (message.ends_with(" connected")) connects.push_back(message);
  }
  EXPECT_EQ(connects, std::vector<std::string>{"Source Field B connected"});
  const auto site = current_state(api).at("remote_sites").at("site-1");
  ASSERT_EQ(site.at("name"), "Field B");
  EXPECT_EQ(site.at("ingest_diagnostics").at("reconnect_count"), 1) << site;
  EXPECT_EQ(log_text().find("panic"), std::string::npos) << log_text();
}

TEST(DeleteRacesNetTest, ASiteDeletedWhileItsIngestIsStartedOrRestartedLeavesNothingRunningAndComesBackFresh) {
  const Meeting meetings[] = {
      {"ingest start", "/api/sites/site-1/ingest", "", {204, 404, 409}},
      {"srt-config", "/api/sites/site-1/srt-config", R"({"latency_ms":150})", {204, 404}},
  };
  for (const auto& meeting : meetings) {
    SCOPED_TRACE(meeting.what);
    site_rounds(meeting);
  }
}

// A receiver still taking the site's return feed when the site is deleted:
// the feed and its thumbnail end with the site, and the site added again
// under the id shows no figures of that connection.
TEST(DeleteRacesNetTest, ASiteDeletedWhileAReceiverTakesItsReturnFeedTakesTheFeedWithIt) {
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  start_background_services(api.state());
  const HttpResponse added = api.post_json("/api/sites", R"({"name":"Field"})");
  ASSERT_EQ(status_line(added), "HTTP/1.1 201 Created") << added.body();
  const std::string key = "return_site-1";
  auto receiver = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
      "srt-live-transmit", "-q", "-loglevel:fatal", "srt://127.0.0.1:5000?streamid=return_site_1",
      "udp://127.0.0.1:" + std::to_string(testing::free_udp_port())});
  ASSERT_TRUE(eventually([&] {
    return api.state().sessions.is_running(key) && thumbnail_process_running(api.state().thumbnails, key);
  }, 30s)) << log_text();

  const HttpResponse deleted = api.request(http::verb::delete_, "/api/sites/site-1");
  ASSERT_EQ(status_line(deleted), "HTTP/1.1 204 No Content") << deleted.body();
  const auto running = still_running(api.state(), key, {key});
  EXPECT_TRUE(running.empty()) << ::testing::PrintToString(running);

  // The receiver calls again by itself, and would rightly be served by the
  // site added next: it goes first, so what the new site shows can only be
  // left over from the old one.
  receiver.reset();
  ASSERT_EQ(status_line(api.post_json("/api/sites", R"({"name":"Field B"})")), "HTTP/1.1 201 Created");
  const auto site = current_state(api).at("remote_sites").at("site-1");
  EXPECT_EQ(site.at("return_diagnostics").at("reconnect_count"), 0) << site;
  EXPECT_TRUE(site.at("return_traffic").at("connected_since").is_null()) << site;
  EXPECT_EQ(log_text().find("panic"), std::string::npos) << log_text();
}

// Many operators at once for a while: sites (UDP and SRT) and stations are
// added, routed, reconfigured and deleted again, their ids recycled among
// the clients, while two more clients keep starting ingests and restarting
// relays of whatever ids are there. Once it has all been answered and
// everything deleted, nothing of any of them runs or holds a port, and no
// site ever found its port taken by a predecessor.
TEST(DeleteRacesNetTest, SitesAndStationsComingAndGoingUnderManyClientsLeaveNothingBehind) {
  constexpr int kChurners = 6;
  constexpr int kCycles = 6;
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  std::mutex mutex;
  std::vector<std::string> odd;  // answers no request should get
  auto expect = [&](const HttpResponse& r, std::initializer_list<unsigned> statuses, const std::string& what) {
    if (std::find(statuses.begin(), statuses.end(), status_of(r)) != statuses.end()) return;
    std::lock_guard lock(mutex);
    odd.push_back(what + ": " + status_line(r) + " " + r.body());
  };
  std::vector<std::thread> churners;
  for (int c = 0; c < kChurners; ++c) {
    churners.emplace_back([&, c] {
      const std::string host = "127.0.1." + std::to_string(c + 1);
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        const bool srt = (c + cycle) % 3 == 0;
        const HttpResponse site =
            api.post_json("/api/sites", srt ? R"({"name":"Churn"})" : R"({"name":"Churn","protocol":"UdpMpegTs"})");
        const HttpResponse station = api.post_json("/api/stations", R"({"name":"Desk","host":")" + host + R"("})");
        expect(site, {201}, "add site");
        expect(station, {201}, "add station");
        if (status_of(site) != 201 || status_of(station) != 201) return;
        const std::string site_id = nlohmann::json::parse(site.body()).at("id");
        const std::string station_id = nlohmann::json::parse(station.body()).at("id");
        const std::string route = R"({"station_id":")" + station_id + R"(","slot":1,"source":{"RemoteSite":{"site_id":")" +
                                  site_id + R"("}}})";
        expect(api.post_json("/api/route", route), {204}, "route " + site_id);
        expect(api.post_json("/api/sites/" + site_id + "/srt-config", R"({"latency_ms":200})"), {204},
               "srt-config " + site_id);
        expect(api.post_json("/api/stations/" + station_id + "/srt-config", R"({"latency_ms":200})"), {204},
               "srt-config " + station_id);
        expect(api.request(http::verb::delete_, "/api/sites/" + site_id), {204}, "delete " + site_id);
        expect(api.request(http::verb::delete_, "/api/stations/" + station_id), {204}, "delete " + station_id);
      }
    });
  }
  std::atomic<bool> stopping{false};
  std::vector<std::thread> meddlers;
  for (int m = 0; m < 2; ++m) {
    meddlers.emplace_back([&] {
      while (!stopping) {
        for (int k = 1; k <= kChurners; ++k) {
          const std::string n = std::to_string(k);
          expect(api.request(http::verb::post, "/api/sites/site-" + n + "/ingest"), {204, 404, 409}, "ingest site-" + n);
          expect(api.post_json("/api/stations/vmix-" + n + "/ports", "{}"), {204, 404}, "ports vmix-" + n);
        }
      }
    });
  }
  for (auto& t : churners) t.join();
  stopping = true;
  for (auto& t : meddlers) t.join();
  EXPECT_TRUE(odd.empty()) << ::testing::PrintToString(odd);

  for (int k = 1; k <= kChurners; ++k) {
    const std::string n = std::to_string(k);
    SCOPED_TRACE(n);
    const std::string station = "vmix-" + n;
    EXPECT_EQ(still_running(api.state(), "site-" + n, {"site-" + n}), std::vector<std::string>{});
    EXPECT_EQ(still_running(api.state(), station,
                            {"push_" + station + ":1", "push_" + station + ":2", "push_" + station + ":3",
                             "program_out_" + station, "output_" + station}),
              std::vector<std::string>{});
    EXPECT_FALSE(testing::udp_bound(static_cast<unsigned short>(5000 + k)));
  }
  EXPECT_EQ(testing::live_children().size(), 0u);
  EXPECT_EQ(log_text().find("UDP source ingest listener failed to bind"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("panic"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace vantorelle
