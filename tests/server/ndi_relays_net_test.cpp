// NDI sites and stations through the API, on the simulated NDI network with
// the real FFmpeg: their relays start where relays start, an NDI source goes
// through the gateway and out of an NDI station, and deleting either stops
// its relay and its FFmpeg.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ndi_simulated.hpp"
#include "server/relay_lifecycle.hpp"
#include "support/api_harness.hpp"
#include "support/eventually.hpp"
#include "support/loopback_http.hpp"
#include "support/media_peers.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using test::ApiHarness;
using test::ApiHarnessOptions;
using test::status_line;
using testing::eventually;
using testing::relay_ffmpeg_children;

// The simulated network stands in for the NDI runtime for one test.
class SimulatedNdiInstalled {
 public:
  SimulatedNdiInstalled() { install_ndi_platform(network); }
  ~SimulatedNdiInstalled() { install_ndi_platform(nullptr); }
  std::shared_ptr<SimulatedNdiNetwork> network = SimulatedNdiNetwork::create();
};

TEST(NdiRelaysNetTest, AnNdiSourceGoesThroughTheGatewayAndOutOfAnNdiStationUntilBothAreDeleted) {
  SimulatedNdiInstalled ndi;
  SimulatedSourceSpec camera;
  camera.name = "BOOTH (Camera 1)";
  ndi.network->add_source(camera);
  ndi.network->add_source("BOOTH (Camera 2)");
  ApiHarness api(ApiHarnessOptions().without_heartbeat());

  // The source list comes from discovery, in the network's order.
  const HttpResponse sources = api.get("/api/ndi/sources");
  EXPECT_EQ(status_line(sources), "HTTP/1.1 200 OK");
  EXPECT_EQ(nlohmann::json::parse(sources.body()),
            nlohmann::json::parse(R"j(["BOOTH (Camera 1)","BOOTH (Camera 2)"])j"));

  const HttpResponse site = api.post_json(
      "/api/sites", R"j({"name":"Booth","protocol":"Ndi","ndi_source_name":"BOOTH (Camera 1)"})j");
  ASSERT_EQ(status_line(site), "HTTP/1.1 201 Created") << site.body();
  // A site added through the API starts its ingest at once.
  EXPECT_TRUE(api.state().sessions.is_running("site-1"));
  ASSERT_TRUE(eventually([&] { return api.state().telemetry.tracker.is_connected("site-1"); }, 30s)) << test::log_text();

  const HttpResponse station = api.post_json(
      "/api/stations",
      R"j({"name":"Gallery","host":"127.0.0.1","protocol":"Ndi","ndi_output_name":"GATEWAY (Gallery)",)j"
      R"("ndi_output_width":96,"ndi_output_height":54})");
  ASSERT_EQ(status_line(station), "HTTP/1.1 201 Created") << station.body();
  EXPECT_TRUE(api.state().sessions.is_running("output_vmix-1"));
  ASSERT_EQ(status_line(api.post_json("/api/stations/vmix-1/source", R"({"RemoteSite":{"site_id":"site-1"}})")),
            "HTTP/1.1 204 No Content");

  ASSERT_TRUE(ndi.network->wait_for_sent_video("GATEWAY (Gallery)", 10, 60s)) << test::log_text();
  const auto sent = ndi.network->sender("GATEWAY (Gallery)").value();
  EXPECT_EQ(sent.recent_video.back().width, 96u);
  EXPECT_EQ(sent.recent_video.back().height, 54u);
  EXPECT_TRUE(eventually([&] { return ndi.network->sender("GATEWAY (Gallery)")->audio_frames_sent > 10; }));
  // Our own sender is on the network too.
  EXPECT_TRUE(eventually([&] {
    const auto names = nlohmann::json::parse(api.get("/api/ndi/sources").body());
    return std::find(names.begin(), names.end(), "GATEWAY (Gallery)") != names.end();
  }));
  ASSERT_EQ(relay_ffmpeg_children().size(), 2u);

  ASSERT_EQ(status_line(api.request(http::verb::delete_, "/api/stations/vmix-1")), "HTTP/1.1 204 No Content");
  // Stopped by the time the answer comes: sender destroyed, its FFmpeg gone.
  EXPECT_TRUE(ndi.network->sender("GATEWAY (Gallery)")->destroyed);
  EXPECT_FALSE(api.state().sessions.is_running("output_vmix-1"));
  EXPECT_TRUE(eventually([] { return relay_ffmpeg_children().size() == 1; }));

  ASSERT_EQ(status_line(api.request(http::verb::delete_, "/api/sites/site-1")), "HTTP/1.1 204 No Content");
  EXPECT_FALSE(api.state().sessions.is_running("site-1"));
  EXPECT_TRUE(eventually([] { return relay_ffmpeg_children().empty(); }));
  EXPECT_TRUE(eventually([&] { return ndi.network->live_receivers() == 0; }));
  EXPECT_EQ(test::log_text().find("panic"), std::string::npos) << test::log_text();
}

TEST(NdiRelaysNetTest, TheStartUpStartsOfNdiSitesAndStationsRunThemAndAnSrtSettingsChangeRestartsTheOutput) {
  SimulatedNdiInstalled ndi;
  ndi.network->add_source("DESK");
  MatrixState stored;
  Source site;
  site.id = "site-3";
  site.index = 3;
  site.name = "Desk";
  site.protocol = Protocol::Ndi;
  site.ndi_source_name = "DESK";
  stored.remote_sites[site.id] = site;
  stored.return_routes[site.id] = FeedSource::none();
  Destination station;
  station.id = "vmix-2";
  station.index = 2;
  station.name = "Wall";
  station.host = Ipv4::loopback();
  station.protocol = Protocol::Ndi;
  station.ndi_output_width = 64;
  station.ndi_output_height = 36;
  station.source = FeedSource::source("site-3");
  stored.stations.push_back(station);
  ApiHarnessOptions options;
  options.stored_config = stored;
  ApiHarness api(options.without_heartbeat());
  // What the start-up routine does for each station and site.
  spawn_station_relays(api.state(), station);
  ASSERT_TRUE(start_source(api.state(), site));

  ASSERT_TRUE(eventually([&] { return api.state().telemetry.tracker.is_connected("site-3"); }, 30s)) << test::log_text();
  ASSERT_TRUE(ndi.network->wait_for_sent_video("vmix-2", 5, 60s)) << test::log_text();

  // New SRT settings restart the station's output: a new sender replaces the old.
  ASSERT_EQ(status_line(api.post_json("/api/stations/vmix-2/srt-config", R"({"latency_ms":300})")),
            "HTTP/1.1 204 No Content");
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = ndi.network->senders();
        return all.size() == 2 && all.front().destroyed && all.back().video_frames_sent >= 5;
      },
      60s))
      << test::log_text();
  api.state().sessions.stop_all();
  EXPECT_TRUE(eventually([] { return relay_ffmpeg_children().empty(); }));
}

}  // namespace
}  // namespace vantorelle
