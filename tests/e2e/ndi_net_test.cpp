// The gateway binary with NDI sites and stations: without an NDI runtime it
// says so once and serves everything else; with one installed (the tests'
// stand-in libndi.so.6, found through NDI_RUNTIME_DIR_V6) an NDI source goes
// through the gateway and out of an NDI station's sender.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_file.hpp"
#include "platform/ndi.hpp"
#include "support/eventually.hpp"
#include "support/gateway_process.hpp"
#include "support/media_peers.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle::test {
namespace {

namespace fs = std::filesystem;

const fs::path kStandinDir = VANTORELLE_NDI_STANDIN_DIR;

// Counts the log lines that begin with prefix, since rfind(prefix, 0) only matches at position 0;
// a line holding the prefix further in is not counted. The tests expect a count of 1 to show that
// a message was logged once and not on every retry.
std::size_t lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

Source ndi_site(std::uint32_t index, std::string source_name) {
  Source s;
  s.id = "site-" + std::to_string(index);
  s.index = index;
  s.name = "Camera " + std::to_string(index);
  s.protocol = Protocol::Ndi;
  s.ndi_source_name = std::move(source_name);
  return s;
}

// Builds an NDI station on loopback whose id and name follow index: index 1 gives "vmix-1", named
// "Screen 1". name becomes the sender name, and its 64x36 size is what the second test's record
// check expects.
Destination ndi_station(std::uint32_t index, std::optional<std::string> name, FeedSource source) {
  Destination d;
  d.id = "vmix-" + std::to_string(index);
  d.index = index;
  d.name = "Screen " + std::to_string(index);
  d.host = Ipv4::loopback();
  d.protocol = Protocol::Ndi;
  d.ndi_output_name = std::move(name);
  d.ndi_output_width = 64;
  d.ndi_output_height = 36;
  d.source = std::move(source);
  return d;
}

class NdiGateway : public ::testing::Test {
 protected:
  // The configuration is written before any gateway starts, so each gateway starts from it.
  void write_config(const MatrixState& state) {
    fs::create_directories(program_data_.data_folder());
    ASSERT_TRUE(save_config(state, program_data_.data_folder() / "app_config.json"));
  }

  GatewayOptions options(std::vector<std::pair<std::string, std::string>> env) const {
    return GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), std::move(env)};
  }

  // A stop counts as good only on a clean exit with code 0, an empty sanitizer report, and no
  // processes adopted by the orphan catcher, meaning no children were left behind.
  void stop(GatewayProcess& gateway) {
    gateway.send_signal(SIGTERM);
    const auto status = gateway.wait_for_exit();
    ASSERT_TRUE(status.has_value()) << gateway.describe();
    EXPECT_TRUE(status->exited() && status->code() == 0) << gateway.describe();
    EXPECT_EQ(gateway.sanitizer_report(), "");
    EXPECT_TRUE(orphans_.adopted().empty()) << describe(orphans_.adopted());
  }

  ScopedProgramData program_data_;
  DesktopStandIns stand_ins_;
  // As a fixture member it exists before any gateway starts, so it can adopt whatever children
  // that gateway leaves for stop to check.
  OrphanCatcher orphans_;
};

TEST_F(NdiGateway, WithoutAnNdiRuntimeStartUpSaysSoOnceAndServesEverythingElse) {
  MatrixState state;
  const Source camera = ndi_site(1, "BOOTH (Camera 1)");
  state.remote_sites[camera.id] = camera;
  state.return_routes[camera.id] = FeedSource::none();
  Source field;
  field.id = "site-2";
  field.index = 2;
  field.name = "Field";
  state.remote_sites[field.id] = field;
  state.return_routes[field.id] = FeedSource::none();
  state.stations.push_back(ndi_station(1, "GATEWAY (Screen)", FeedSource::source("site-2")));
  write_config(state);

  // The folder exists but is empty, so loading libndi.so.6 from it fails with "cannot open shared
  // object file", the text the first count below expects.
  const fs::path nowhere = program_data_.base() / "no-ndi-runtime";
  fs::create_directories(nowhere);
  GatewayProcess gateway(options({{"NDI_RUNTIME_DIR_V6", nowhere.string()}}));
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();

  // The SRT site's ingest listens, the API serves, the NDI list is empty.
  EXPECT_TRUE(testing::eventually([] { return testing::udp_bound(5002); }));
  const auto sources = http_get(kGatewayPort, "/api/ndi/sources");
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->status, 200u);
  EXPECT_EQ(sources->body, "[]");
  // Asking the NDI site to ingest is refused with 403, with the discovery failure as the reason.
  const auto ingest = http_request(kGatewayPort, "POST", "/api/sites/site-1/ingest");
  ASSERT_TRUE(ingest);
  EXPECT_EQ(ingest->status, 403u);
  EXPECT_EQ(ingest->body, R"j({"error":"NDI isn't available on this install (discovery failed to initialize)"})j");

  // The station's output fails for want of a runtime: said once, however
  // often it is tried again (every 2 s).
  const std::string output_failed = "NDI output for vmix-1 failed: NDI runtime init failed: " +
                                    std::string(unavailable_ndi_runtime_text);
  // Waiting for the first failure before sleeping makes the following 5 s cover at least two of
  // the 2 s retries.
  ASSERT_TRUE(gateway.wait_for_log_line(output_failed)) << gateway.describe();
  // The tries after the first leave no trace to wait for: the log is read
  // after two retry delays and more.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto lines = gateway.log_lines();
  EXPECT_EQ(lines_starting(lines, "ndi: no NDI runtime, so NDI sources and outputs are unavailable: " +
                                      (nowhere / "libndi.so.6").string() + ": cannot open shared object file"),
            1u)
      << gateway.log_text();
  EXPECT_EQ(lines_starting(lines, "ndi: failed to initialize discovery: Failed to initialize the NDI runtime: "
                                  "NDIlib_initialize failed"),
            1u)
      << gateway.log_text();
  // A count of exactly 1 shows that the retries stay silent; a retry that logged again would raise
  // it to 2 or more.
  EXPECT_EQ(lines_starting(lines, "NDI output for vmix-1 failed: "), 1u) << gateway.log_text();
  EXPECT_EQ(lines_starting(lines, "panic: "), 0u) << gateway.log_text();
  // No FFmpeg was started for the station.
  for (const auto& child : child_processes(gateway.pid())) {
    EXPECT_EQ(child.command.find("tcp://127.0.0.1:"), std::string::npos) << child.command;
  }
  stop(gateway);
}

TEST_F(NdiGateway, AnInstalledRuntimeCarriesAnNdiSourceThroughTheGatewayToAnNdiStation) {
  MatrixState state;
  const Source camera = ndi_site(1, "Stand-in Camera");
  state.remote_sites[camera.id] = camera;
  state.return_routes[camera.id] = FeedSource::none();
  state.stations.push_back(ndi_station(1, "GATEWAY (Screen)", FeedSource::source("site-1")));
  write_config(state);

  const fs::path record = program_data_.base() / "ndi-sent.txt";
  GatewayProcess gateway(options({{"NDI_RUNTIME_DIR_V6", kStandinDir.string()},
                                  {"VANTORELLE_NDI_STANDIN_SOURCES", "Stand-in Camera|UYVY|64x36|30/1|1"},
                                  {"VANTORELLE_NDI_STANDIN_RECORD", record.string()}}));
  ASSERT_TRUE(gateway.wait_for_log_line(kGatewayListening)) << gateway.describe();
  EXPECT_TRUE(gateway.wait_for_log_line("ndi: using the NDI runtime " + (kStandinDir / "libndi.so.6").string() +
                                        " (stand-in for tests)"))
      << gateway.describe();

  const auto sources = http_get(kGatewayPort, "/api/ndi/sources");
  ASSERT_TRUE(sources);
  EXPECT_EQ(nlohmann::json::parse(sources->body), nlohmann::json::parse(R"j(["Stand-in Camera"])j"));

  // The source, ingested and routed, comes out of the station's sender:
  // "{name} video {frames} {W}x{H} audio {frames} {samples}".
  const auto sent_enough = [&] {
    std::error_code ec;
    if (!fs::exists(record, ec)) return false;
    std::istringstream in(read_file(record));
    std::string name, video_word, size, audio_word;
    long frames = 0, audio_frames = 0, samples = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("GATEWAY (Screen) ", 0) != 0) continue;
      std::istringstream fields(line.substr(std::string("GATEWAY (Screen) ").size()));
      fields >> video_word >> frames >> size >> audio_word >> audio_frames >> samples;
      return frames >= 30 && size == "64x36" && audio_frames >= 30 && samples == 960;
    }
    return false;
  };
  // Up to 60 s is allowed for 30 frames to pass from ingest through the route to the sender.
  EXPECT_TRUE(testing::eventually(sent_enough, std::chrono::seconds(60)))
      << (fs::exists(record) ? read_file(record) : std::string("(nothing sent)")) << "\n"
      << gateway.describe();

  const auto snapshot = http_get(kGatewayPort, "/api/state");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(nlohmann::json::parse(snapshot->body).at("remote_sites").at("site-1").at("status"), "Standby");
  // No log line may start with "NDI ", the prefix of the output failure seen in the first test.
  EXPECT_EQ(lines_starting(gateway.log_lines(), "NDI "), 0u) << gateway.log_text();
  stop(gateway);
}

}  // namespace
}  // namespace vantorelle::test
