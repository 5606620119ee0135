// Peer churn against the real binary: the site's encoder (an SRT caller) and
// the studio's slot listener are killed with SIGKILL and started again, cycle
// after cycle. Each new caller must be served (calling again when refused,
// as encoders do), each restarted listener called again, and afterwards the
// gateway must hold no more descriptors, threads or child processes than it
// did before the churn.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/gateway_process.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PeerProcess;

constexpr auto kPatience = std::chrono::seconds(30);

json state_at(const std::string& pointer) {
  const auto reply = http_get(kGatewayPort, "/api/state");
  if (!reply || reply->status != 200) return json();
  const json state = json::parse(reply->body, nullptr, false);
  const json::json_pointer at(pointer);
  if (!state.is_object() || !state.contains(at)) return json();
  return state.at(at);
}

std::uint64_t count_at(const std::string& pointer) {
  const json value = state_at(pointer);
  return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

std::size_t entries(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

struct Usage {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::vector<ProcessEntry> children;
};

Usage usage_of(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  return Usage{entries(proc / "fd"), entries(proc / "task"), child_processes(pid)};
}

std::string describe_usage(const Usage& u) {
  return std::to_string(u.descriptors) + " descriptors, " + std::to_string(u.threads) + " threads, children:\n" +
         test::describe(u.children);
}

const std::string kSiteReconnects = "/remote_sites/site-1/ingest_diagnostics/reconnect_count";
const std::string kSlotReconnects = "/stations/0/slot_diagnostics/0/reconnect_count";

// The site's encoder: a live test picture over SRT into the ingest.
void start_encoder(std::optional<PeerProcess>& encoder) {
  encoder.reset();  // SIGKILL: the old link just goes quiet
  encoder.emplace(std::vector<std::string>{"ffmpeg", "-nostdin", "-re", "-f", "lavfi", "-i",
                                           "testsrc=size=320x240:rate=25", "-c:v", "mpeg2video", "-b:v", "600k",
                                           "-g", "25", "-f", "mpegts",
                                           "srt://127.0.0.1:" + std::to_string(kFirstSiteIngestPort) +
                                               "?pkt_size=1316"});
}

// The studio's receiver on the station's first slot.
void start_studio(std::optional<PeerProcess>& studio) {
  studio.reset();
  studio.emplace(std::vector<std::string>{"srt-live-transmit", "-q", "srt://:12011?mode=listener", "file://con"});
}

TEST(GatewayUnderChurn, CallersAndStationListenersComeAndGoWithoutLeaks) {
  ScopedProgramData program_data;
  DesktopStandIns stand_ins;
  OrphanCatcher orphans;
  GatewayProcess gateway(GatewayOptions{program_data.base(), stand_ins.bin_dir(), {}});
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();

  const auto site = http_request(kGatewayPort, "POST", "/api/sites", json{{"name", "North"}}.dump());
  ASSERT_TRUE(site && site->status == 201u) << (site ? site->body : "no answer");
  const auto station = http_request(kGatewayPort, "POST", "/api/stations",
                                    json{{"name", "Studio"}, {"host", "127.0.0.1"}, {"protocol", "Srt"}}.dump());
  ASSERT_TRUE(station && station->status == 201u) << (station ? station->body : "no answer");
  const json route = {{"station_id", "vmix-1"}, {"slot", 1}, {"source", {{"RemoteSite", {{"site_id", "site-1"}}}}}};
  const auto routed = http_request(kGatewayPort, "POST", "/api/route", route.dump());
  ASSERT_TRUE(routed && routed->status == 204u) << (routed ? routed->body : "no answer");

  std::optional<PeerProcess> encoder;
  std::optional<PeerProcess> studio;
  start_studio(studio);
  start_encoder(encoder);
  ASSERT_TRUE(testing::eventually([] { return count_at(kSiteReconnects) == 1 && count_at(kSlotReconnects) == 1; },
                                  kPatience))
      << state_at("");
  ASSERT_TRUE(testing::eventually([] { return state_at("/remote_sites/site-1/status") == "Live"; }, kPatience))
      << state_at("");
  const Usage before = usage_of(gateway.pid());

  // Every cycle replaces the encoder; every third one the studio's listener
  // too (a slot notices a dead station only at SRT's peer time-out, then
  // calls again after its pause, so those cycles are the long ones).
  constexpr int kCycles = 8;
  std::uint64_t slot_connections = 1;
  int refused = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const bool studio_too = cycle % 3 == 0;
    start_encoder(encoder);
    if (studio_too) start_studio(studio);
    const std::uint64_t site_connections = static_cast<std::uint64_t>(cycle) + 2;
    // Like an encoder in the field, it calls again when it is refused: the
    // ingest takes over from the old link only once that has been quiet
    // for a while.
    ASSERT_TRUE(testing::eventually(
        [&] {
          if (!encoder->running()) {
            ++refused;
            start_encoder(encoder);
          }
          return count_at(kSiteReconnects) == site_connections;
        },
        kPatience))
        << "the new caller was not served\n" << state_at("/remote_sites/site-1").dump(1) << "\n" << gateway.describe();
    if (studio_too) {
      ++slot_connections;
      ASSERT_TRUE(testing::eventually([&] { return count_at(kSlotReconnects) == slot_connections; }, kPatience))
          << "the slot did not call the restarted studio\n" << state_at("/stations/0").dump(1);
    }
  }
  ASSERT_TRUE(testing::eventually([] { return state_at("/remote_sites/site-1/status") == "Live"; }, kPatience))
      << state_at("");

  // Back where it started, with a little room: a failed or finished call of
  // the two unlistened slots may hold its socket at the moment we look
  // (2 descriptors), the blocking pool starts threads on demand (2).
  // Children must come back to exactly as many.
  constexpr std::size_t kDescriptorSlack = 2;
  constexpr std::size_t kThreadSlack = 2;
  Usage after;
  const bool settled = testing::eventually(
      [&] {
        after = usage_of(gateway.pid());
        return after.descriptors <= before.descriptors + kDescriptorSlack &&
               after.threads <= before.threads + kThreadSlack && after.children.size() <= before.children.size();
      },
      kPatience);
  EXPECT_TRUE(settled) << "before: " << describe_usage(before) << "\nafter: " << describe_usage(after);
  for (const auto& child : after.children) EXPECT_NE(child.state, 'Z') << test::describe(after.children);
  std::printf("callers refused while the old link was fresh: %d\n", refused);
  std::printf("before: %s\nafter: %s\n", describe_usage(before).c_str(), describe_usage(after).c_str());

  EXPECT_FALSE(gateway.wait_for_exit(std::chrono::milliseconds(0)).has_value()) << gateway.describe();
  EXPECT_EQ(gateway.log_text().find("panic: "), std::string::npos) << gateway.log_text();
  gateway.send_signal(SIGTERM);
  const auto status = gateway.wait_for_exit();
  ASSERT_TRUE(status.has_value()) << gateway.describe();
  EXPECT_TRUE(status->exited() && status->code() == 0) << gateway.describe();
  EXPECT_EQ(gateway.sanitizer_report(), "");
}

}  // namespace
}  // namespace vantorelle::test
