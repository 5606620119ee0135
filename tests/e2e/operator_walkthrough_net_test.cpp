// An operator's session against the real binary, over HTTP only, with real
// peers on loopback: a field encoder pushing into a site, a studio station
// listening on its slot port, a dashboard on the live-state websocket.
// Each step checks what the operator would see (the state, the station's
// picture, the files on disk), not how the gateway got there.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gateway_process.hpp"
#include "support/loopback_http.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"
#include "support/state_frames.hpp"

namespace vantorelle::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PeerProcess;

constexpr auto kStepPatience = std::chrono::seconds(30);

json::json_pointer ptr(const std::string& text) { return json::json_pointer(text); }

// A member of a state, or null when the state or the member is missing.
json member(const json& state, const json::json_pointer& pointer) {
  if (!state.is_object() || !state.contains(pointer)) return json();
  return state.at(pointer);
}

json state_at(const json::json_pointer& pointer) { return member(gateway_state(), pointer); }

// A counter of the state; 0 while it cannot be read.
std::uint64_t count_at(const json::json_pointer& pointer) {
  const json value = state_at(pointer);
  return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

std::optional<HttpReply> post(std::string_view target, const json& body) {
  return http_request(kGatewayPort, "POST", target, body.dump());
}

std::optional<HttpReply> del(std::string_view target) { return http_request(kGatewayPort, "DELETE", target); }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// An encoder in the field pushing a live test picture into a site's ingest.
void push_into(std::optional<PeerProcess>& pusher, std::uint16_t port) {
  pusher.reset();
  pusher.emplace(std::vector<std::string>{
      "ffmpeg", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-c:v", "libx264", "-preset",
      "ultrafast", "-g", "25", "-f", "mpegts", "srt://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"});
}

class OperatorWalkthrough : public ::testing::Test {
 protected:
  GatewayOptions options() const { return GatewayOptions{program_data_.base(), stand_ins_.bin_dir(), {}}; }
  fs::path data_folder() const { return program_data_.data_folder(); }
  fs::path peers_folder() const { return program_data_.base() / "peers"; }

  void SetUp() override { fs::create_directories(peers_folder()); }

  // The studio's receiver on a station slot: an SRT listener that writes
  // what arrives to a file, with its own log beside it.
  void studio_listener(std::optional<PeerProcess>& listener, std::uint16_t port, const fs::path& out) const {
    const std::string command = "exec srt-live-transmit -v 'srt://:" + std::to_string(port) +
                                "?mode=listener' file://con > '" + out.string() + "' 2> '" + out.string() + ".log'";
    listener.emplace(std::vector<std::string>{"sh", "-c", command});
  }

  ScopedProgramData program_data_;
  DesktopStandIns stand_ins_;
  OrphanCatcher orphans_;
};

TEST_F(OperatorWalkthrough, RoutesAFieldFeedToAStudioAndManagesTheWholeSetup) {
  std::optional<GatewayProcess> gateway;
  gateway.emplace(options());
  ASSERT_TRUE(gateway->wait_for_log_line(kGatewayListening)) << gateway->describe();
  StateFrames dashboard(kGatewayPort);

  // ---- A site and a station; the field feed reaches the studio. ----
  auto site = post("/api/sites", {{"name", "North"}});
  ASSERT_TRUE(site.has_value());
  ASSERT_EQ(site->status, 201u) << site->body;
  EXPECT_EQ(site->content_type, "application/json");
  EXPECT_EQ(json::parse(site->body).at("id"), "site-1") << site->body;

  auto station = post("/api/stations", {{"name", "Studio"}, {"host", "127.0.0.1"}, {"protocol", "Srt"}});
  ASSERT_TRUE(station.has_value());
  ASSERT_EQ(station->status, 201u) << station->body;
  EXPECT_EQ(json::parse(station->body).at("id"), "vmix-1") << station->body;

  const fs::path received = peers_folder() / "slot1.ts";
  std::optional<PeerProcess> listener;
  studio_listener(listener, 12011, received);
  std::optional<PeerProcess> pusher;
  push_into(pusher, kFirstSiteIngestPort);
  ASSERT_TRUE(eventually([] { return state_at(ptr("/remote_sites/site-1/status")) == "Standby"; }, kStepPatience))
      << "the site never received the encoder\n" << gateway_state().dump(1);

  const json route = {{"station_id", "vmix-1"}, {"slot", 1}, {"source", {{"RemoteSite", {{"site_id", "site-1"}}}}}};
  // What the slot sent before the route (the slate) is left out of the probe.
  const auto before_route = size_of(received) / 188 * 188;
  auto routed = post("/api/route", route);
  ASSERT_TRUE(routed.has_value());
  ASSERT_EQ(routed->status, 204u) << routed->body;

  ASSERT_TRUE(eventually([&] { return size_of(received) > before_route + 300'000; }, kStepPatience))
      << "the station received " << size_of(received) << " bytes\n"
      << read_file(received.string() + ".log");
  const fs::path snapshot = peers_folder() / "slot1-after-route.ts";
  write_file(snapshot, read_file(received).substr(before_route));
  EXPECT_NE(testing::probe_streams(snapshot).find("codec_name=h264|codec_type=video|width=320|height=240"), std::string::npos)
      << testing::probe_streams(snapshot);

  ASSERT_TRUE(eventually(
      [] {
        const json s = gateway_state();
        return member(s, ptr("/remote_sites/site-1/status")) == "Live" &&
               member(s, ptr("/stations/0/slot_status/0")) == "Live";
      },
      kStepPatience))
      << gateway_state().dump(1);
  const auto packets = ptr("/stations/0/slot_traffic/0/packets_total");
  const auto first_count = count_at(packets);
  ASSERT_TRUE(eventually([&] { return count_at(packets) > first_count; }, kStepPatience));

  const json routed_feed = route.at("source");
  EXPECT_TRUE(eventually(
      [&] {
        return dashboard.any([&](const json& frame) {
          return frame.contains(ptr("/routes/vmix-1:1")) && frame.at(ptr("/routes/vmix-1:1")) == routed_feed;
        });
      },
      kStepPatience))
      << "no live-state frame showed the route";

  // ---- A second site takes the slot; the first site's link is untouched. ----
  auto second = post("/api/sites", {{"name", "South"}});
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->status, 201u) << second->body;
  EXPECT_EQ(json::parse(second->body).at("id"), "site-2");
  const auto reconnects = ptr("/remote_sites/site-1/ingest_diagnostics/reconnect_count");
  EXPECT_EQ(state_at(reconnects), 1) << gateway_state().dump(1);

  auto rerouted = post("/api/route", {{"station_id", "vmix-1"},
                                      {"slot", 1},
                                      {"source", {{"RemoteSite", {{"site_id", "site-2"}}}}}});
  ASSERT_TRUE(rerouted.has_value());
  EXPECT_EQ(rerouted->status, 204u) << rerouted->body;
  EXPECT_TRUE(eventually([] { return state_at(ptr("/remote_sites/site-1/status")) == "Standby"; }, kStepPatience))
      << gateway_state().dump(1);
  // The slot keeps sending (the slate once the silent site's feed is missed).
  const auto before_switch = size_of(received);
  EXPECT_TRUE(eventually([&] { return size_of(received) > before_switch + 50'000; }, kStepPatience));
  const auto site1_bytes = ptr("/remote_sites/site-1/ingest_traffic/bytes_total");
  const auto site1_before = count_at(site1_bytes);
  EXPECT_TRUE(eventually([&] { return count_at(site1_bytes) > site1_before; }, kStepPatience));
  EXPECT_EQ(state_at(reconnects), 1) << gateway_state().dump(1);

  // ---- A loop is refused with the operator's text. ----
  auto loop = post("/api/route", {{"station_id", "vmix-1"},
                                  {"slot", 2},
                                  {"source", {{"StationProgramOut", {{"station_id", "vmix-1"}}}}}});
  ASSERT_TRUE(loop.has_value());
  EXPECT_EQ(loop->status, 409u) << loop->body;
  EXPECT_EQ(json::parse(loop->body, nullptr, false).value("error", ""),
            "routing station 'vmix-1''s output into station 'vmix-1' would create a routing loop")
      << loop->body;
  EXPECT_EQ(state_at(ptr("/routes/vmix-1:2")), "None");

  // ---- A preset puts North back on the slot. ----
  const json preset = {{"id", "preset-north"},
                       {"name", "North on one"},
                       {"actions", json::array({json::array({"site-1", {{"station_id", "vmix-1"}, {"slot", 1}}})})},
                       {"return_actions", json::array()}};
  auto stored = post("/api/presets", preset);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, 204u) << stored->body;
  EXPECT_EQ(state_at(ptr("/presets/preset-north/name")), "North on one");
  auto executed = http_request(kGatewayPort, "POST", "/api/presets/preset-north/execute");
  ASSERT_TRUE(executed.has_value());
  EXPECT_EQ(executed->status, 204u) << executed->body;
  EXPECT_EQ(state_at(ptr("/routes/vmix-1:1")), routed_feed);
  EXPECT_TRUE(eventually(
      [] {
        const json s = gateway_state();
        return member(s, ptr("/remote_sites/site-1/status")) == "Live" &&
               member(s, ptr("/remote_sites/site-2/status")) == "Offline" &&
               member(s, ptr("/stations/0/slot_status/0")) == "Live";
      },
      kStepPatience))
      << gateway_state().dump(1);
  EXPECT_EQ(state_at(reconnects), 1) << gateway_state().dump(1);

  // Routing moved the feed under the slot's one connection: the studio
  // never saw it drop.
  const std::string listener_log = received.string() + ".log";
  const std::string disconnected = "SRT source disconnected";
  EXPECT_EQ(count_of(read_file(listener_log), "Accepted SRT source connection"), 1u) << read_file(listener_log);
  EXPECT_EQ(read_file(listener_log).find(disconnected), std::string::npos) << read_file(listener_log);

  // ---- The station goes away; its slot push hangs up and stops sending. ----
  auto removed = del("/api/stations/vmix-1");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->status, 204u) << removed->body;
  const json after_removal = gateway_state();
  EXPECT_TRUE(after_removal.at("stations").empty()) << after_removal.dump(1);
  EXPECT_FALSE(after_removal.at("routes").contains("vmix-1:1")) << after_removal.dump(1);
  // The studio sees the hang-up, after whatever was in flight. Then nothing
  // more arrives and nothing calls again, watched for longer than the 2 s
  // after which a push that was still there would call again.
  EXPECT_TRUE(eventually([&] { return read_file(listener_log).find(disconnected) != std::string::npos; }, kStepPatience))
      << read_file(listener_log);
  const std::uintmax_t settled = size_of(received);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(size_of(received), settled) << "the station still receives";
  EXPECT_EQ(count_of(read_file(listener_log), "Accepted SRT source connection"), 1u) << read_file(listener_log);

  // ---- New SRT settings restart the site's ingest, which takes a caller again. ----
  auto configured = post("/api/sites/site-1/srt-config", {{"latency_ms", 200}});
  ASSERT_TRUE(configured.has_value());
  EXPECT_EQ(configured->status, 204u) << configured->body;
  EXPECT_EQ(state_at(ptr("/remote_sites/site-1/srt_latency_ms")), 200);
  auto ingest = http_get(kGatewayPort, "/api/sites/site-1/ingest");
  ASSERT_TRUE(ingest.has_value());
  EXPECT_EQ(json::parse(ingest->body), json::parse(R"({"ingest_running":true,"thumbnail_running":true})"));
  push_into(pusher, kFirstSiteIngestPort);
  EXPECT_TRUE(eventually([&] { return state_at(reconnects) == 2; }, kStepPatience)) << gateway_state().dump(1);
  EXPECT_TRUE(eventually([] { return state_at(ptr("/remote_sites/site-1/status")) == "Standby"; }, kStepPatience))
      << gateway_state().dump(1);

  // ---- The slate picture: built-in, uploaded, reset. ----
  auto slate = http_get(kGatewayPort, "/api/slate-image");
  ASSERT_TRUE(slate.has_value());
  EXPECT_EQ(slate->status, 200u);
  EXPECT_EQ(slate->content_type, "image/png");
  const std::string built_in = slate->body;

  const fs::path jpeg = peers_folder() / "card.jpg";
  ASSERT_EQ(testing::run_command({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "color=c=navy:s=64x36", "-frames:v", "1", "-y", jpeg.string()})
                .exit_code,
            0);
  const std::string picture = read_file(jpeg);
  auto uploaded = http_request(kGatewayPort, "POST", "/api/slate-image", picture, "image/jpeg");
  ASSERT_TRUE(uploaded.has_value());
  EXPECT_EQ(uploaded->status, 204u) << uploaded->body;
  slate = http_get(kGatewayPort, "/api/slate-image");
  ASSERT_TRUE(slate.has_value());
  EXPECT_EQ(slate->content_type, "image/jpeg");
  EXPECT_EQ(slate->body, picture);

  auto reset = del("/api/slate-image");
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->status, 204u) << reset->body;
  slate = http_get(kGatewayPort, "/api/slate-image");
  ASSERT_TRUE(slate.has_value());
  EXPECT_EQ(slate->content_type, "image/png");
  EXPECT_EQ(slate->body, built_in);

  // ---- The site's card shows a thumbnail of its live picture. ----
  std::optional<HttpReply> thumbnail;
  EXPECT_TRUE(eventually(
      [&] {
        thumbnail = http_get(kGatewayPort, "/api/thumbnails/site-1");
        return thumbnail && thumbnail->status == 200;
      },
      kStepPatience));
  ASSERT_TRUE(thumbnail.has_value());
  EXPECT_EQ(thumbnail->content_type, "image/jpeg");
  EXPECT_EQ(thumbnail->body.substr(0, 3), "\xFF\xD8\xFF");

  // ---- What is on disk is what the operator was shown. ----
  const fs::path config_file = data_folder() / "app_config.json";
  const json saved = json::parse(read_file(config_file));
  const json shown = gateway_state();
  for (const char* key : {"routes", "return_routes", "presets", "gateway_addr"}) {
    EXPECT_EQ(saved.at(key), shown.at(key)) << key;
  }
  ASSERT_EQ(saved.at("remote_sites").size(), shown.at("remote_sites").size());
  for (const auto& [id, site_record] : saved.at("remote_sites").items()) {
    for (const char* key : {"id", "name", "index", "protocol", "srt_latency_ms", "srt_passphrase"}) {
      EXPECT_EQ(site_record.value(key, json()), shown.at("remote_sites").at(id).at(key)) << id << "." << key;
    }
  }
  EXPECT_EQ(saved.at("stations"), json::array());
  struct stat st {};
  ASSERT_EQ(::stat(config_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // ---- The stop. ----
  pusher.reset();
  listener.reset();
  gateway->send_signal(SIGINT);
  const auto status = gateway->wait_for_exit();
  ASSERT_TRUE(status.has_value()) << gateway->describe();
  EXPECT_TRUE(status->exited() && status->code() == 0) << gateway->describe();
  EXPECT_EQ(gateway->sanitizer_report(), "");
}

}  // namespace
}  // namespace vantorelle::test
