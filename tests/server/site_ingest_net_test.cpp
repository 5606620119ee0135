// The site-ingest routes against real listeners on the site's fixed port.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/operations.hpp"
#include "support/api_harness.hpp"
#include "support/eventually.hpp"
#include "support/library_leaks.hpp"
#include "support/loopback_http.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

using test::ApiHarness;
using test::ApiHarnessOptions;
using test::status_line;

bool mentions(const std::string& text) { return test::log_text().find(text) != std::string::npos; }

// the stop route answered before the old ingest had ended, so a
// start right after it raced the old listener for the port. Now it answers
// once the old ingest has ended, and a restart by an SRT-settings change
// waits for its predecessor the same way: no bind ever fails.
TEST(SiteIngestNetTest, AStartRightAfterAStopOrARestartNeverRacesTheOldListener) {
  // The encrypted call below leaves OpenSSL state on the SRT library's threads.
  testing::keep_library_leak_suppressions();
  ApiHarness api(ApiHarnessOptions().without_heartbeat());
  api.edit([](MatrixState& s) { ASSERT_TRUE(add_site(s, "Field", Protocol::Srt, std::nullopt)); });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(status_line(api.request(http::verb::post, "/api/sites/site-1/ingest")), "HTTP/1.1 204 No Content");
    const std::string passphrase = "passphrase-" + std::to_string(round);
    ASSERT_EQ(status_line(api.post_json("/api/sites/site-1/srt-config",
                                        R"({"latency_ms":200,"passphrase":")" + passphrase + R"("})")),
              "HTTP/1.1 204 No Content");
    const TaskHandle running = api.state().sessions.handle("site-1");
    ASSERT_TRUE(running);
    ASSERT_EQ(status_line(api.request(http::verb::delete_, "/api/sites/site-1/ingest")), "HTTP/1.1 204 No Content");
    // The stopped ingest has ended by the time the answer comes.
    EXPECT_TRUE(running.is_finished());
  }
  ASSERT_EQ(status_line(api.request(http::verb::post, "/api/sites/site-1/ingest")), "HTTP/1.1 204 No Content");
  // libsrt may hold the old listener's port a moment after its close: the
  // new listener tries again rather than give up on "address in use". Only a
  // listener that is up takes a call, so a caller that gets through shows the
  // new one serves (one that came too early is started again).
  std::unique_ptr<testing::PeerProcess> caller;
  const auto udp_in = testing::free_udp_port();
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (!caller || !caller->running()) {
          caller = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
              "srt-live-transmit", "-q", "-loglevel:fatal", "udp://127.0.0.1:" + std::to_string(udp_in),
              "srt://127.0.0.1:5001?passphrase=passphrase-2"});
        }
        return api.state().telemetry.tracker.is_connected("site-1");
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << test::log_text();
  EXPECT_TRUE(api.state().sessions.is_running("site-1")) << test::log_text();
  EXPECT_TRUE(testing::udp_bound(5001));
  EXPECT_FALSE(mentions("panic")) << test::log_text();
  const HttpResponse second = api.request(http::verb::delete_, "/api/sites/site-1/ingest");
  EXPECT_EQ(status_line(second), "HTTP/1.1 204 No Content");
  const HttpResponse third = api.request(http::verb::delete_, "/api/sites/site-1/ingest");
  EXPECT_EQ(status_line(third), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(third.body(), R"({"error":"session 'site-1' not found"})");
}

}  // namespace
}  // namespace vantorelle
