#include "srt_relay/ffmpeg_bridge.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "common/task.hpp"
#include "config/data_dir.hpp"
#include "srt_relay/transports.hpp"
#include "support/async_fixture.hpp"
#include "support/log_checks.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildInfo;
using testing::children_reading;
using testing::GroupCapture;
using testing::PeerProcess;
using testing::probe_streams;
using testing::relay_ffmpeg_children;
using test::count_log_lines;
using test::has_event;

const Ipv4 kLoopback = Ipv4::loopback();

// What ffprobe reports for the two test pictures the feeds carry.
constexpr const char* kSmallPicture = "codec_name=h264|codec_type=video|width=320|height=240";
constexpr const char* kLargerPicture = "codec_name=h264|codec_type=video|width=640|height=360";

Source make_site(std::uint32_t index, std::string name) {
  Source s;
  s.index = index;
  s.id = "site-" + std::to_string(index);
  s.name = std::move(name);
  s.protocol = Protocol::Rtmp;
  return s;
}

// A site's encoder stand-in publishing a test picture straight onto the
// site's group, as an ingest would.
PeerProcess group_publisher(const MulticastGroup& group, const char* size) {
  return PeerProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                      std::string("testsrc=rate=25:size=") + size, "-c:v", "libx264", "-preset", "ultrafast", "-g",
                      "25", "-f", "mpegts", fabric_output_url(group)});
}

bool children_listening_on(const std::string& url) {
  const auto kids = relay_ffmpeg_children();
  return std::any_of(kids.begin(), kids.end(),
                     [&](const ChildInfo& c) { return std::find(c.argv.begin(), c.argv.end(), url) != c.argv.end(); });
}

class FfmpegBridgeTest : public testing::AsyncTest {
 protected:
  void SetUp() override { fs::create_directories(work); }

  // Aborting a bridge kills and reaps its child: none may be left over.
  void TearDown() override {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) EXPECT_TRUE(t.wait_finished_for(10s)) << t.name();
    EXPECT_TRUE(relay_ffmpeg_children().empty());
  }

  TaskHandle start(std::string name, boost::asio::awaitable<void> body) {
    tasks.push_back(spawn_task(io.get_executor(), std::move(name), std::move(body)));
    return tasks.back();
  }

  // The relays' context: the fixture's tables, events, configuration and
  // data folder.
  RelayContext context() const {
    RelayContext c;
    c.telemetry.tracker = tracker;
    c.telemetry.traffic = traffic;
    c.telemetry.diagnostics = diagnostics;
    c.telemetry.on_air = on_air;
    c.events = events;
    c.config = config;
    c.data_folder = data_dir();
    return c;
  }

  // The output bridge looks at its route once a turn and leaves no trace
  // when it keeps what it has: a check that it changes nothing watches it for
  // several turns.
  static void watch_a_few_turns() { std::this_thread::sleep_for(5 * RelayTimings{}.route_check); }

  TaskHandle start_ingest(const Source& site) {
    auto body = site.protocol == Protocol::Rist ? rist_source_ingest(site, context()) : rtmp_source_ingest(site, context());
    return start(site.id, std::move(body));
  }

  TaskHandle start_output(const std::string& station_id, std::vector<std::string> args) {
    auto body = run_ffmpeg_output_bridge(station_id, std::move(args), context());
    return start("output_" + station_id, std::move(body));
  }

  // Two sites and one station fed from the first.
  void configure_station(std::uint32_t index, Protocol protocol, std::uint16_t port, std::uint32_t site_a,
                         std::uint32_t site_b) {
    config->write([&](MatrixState& s) {
      for (auto i : {site_a, site_b}) {
        Source site = make_site(i, "Site");
        s.remote_sites[site.id] = site;
      }
      Destination d;
      d.index = index;
      d.id = "vmix-" + std::to_string(index);
      d.name = "Station";
      d.host = kLoopback;
      d.protocol = protocol;
      d.dest_port = port;
      d.source = FeedSource::source("site-" + std::to_string(site_a));
      s.stations.push_back(d);
    });
  }

  void route(const std::string& station_id, FeedSource source) {
    config->write([&](MatrixState& s) {
      for (auto& d : s.stations) {
        if (d.id == station_id) d.source = source;
      }
    });
  }

  test::ScopedProgramData data;
  fs::path work = data.base() / "work";
  ConnectionTracker tracker;
  EventLog events;
  TrafficStats traffic;
  EndpointDiagnostics diagnostics;
  OnAirTable on_air;
  ConfigHandle config = std::make_shared<SharedConfig>();
  std::vector<TaskHandle> tasks;
};

TEST_F(FfmpegBridgeTest, RtmpIngestCountsAsConnectedWhileListeningAndPublishesTheFeedOnTheSiteGroup) {
  const Source site = make_site(1231, "North Field");
  GroupCapture capture(MulticastGroup::site(1231));
  start_ingest(site);

  // Connected as soon as FFmpeg listens, before any encoder shows up.
  ASSERT_TRUE(eventually([&] {
    return children_listening_on("rtmp://0.0.0.0:6231/live/site-1231") && testing::tcp_listening(6231);
  }));
  EXPECT_TRUE(tracker.is_connected("site-1231"));
  EXPECT_TRUE(has_event(events, "Source North Field connected"));
  EXPECT_EQ(diagnostics.get("site-1231").reconnect_count, 1u);
  EXPECT_TRUE(traffic.get("site-1231").connected_since.has_value());

  const auto kids = relay_ffmpeg_children();
  ASSERT_EQ(kids.size(), 1u);
  std::vector<std::string> want{resolve_transports_exe(data_dir())};
  const auto args = ingest_bridge_args(rtmp_input_args(site), MulticastGroup::site(1231));
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(kids[0].argv, want);

  GroupCapture::Senders bridge;
  {
    PeerProcess encoder({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                         "testsrc=rate=25:size=320x240", "-f", "lavfi", "-i", "sine=frequency=440", "-c:v", "libx264",
                         "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-t", "4", "-f", "flv",
                         "rtmp://127.0.0.1:6231/live/site-1231"});
    // FFmpeg opens the group once it knows the encoder's streams.
    ASSERT_TRUE(eventually(
        [&] {
          bridge = testing::udp_ports_of(kids[0].pid);
          return !bridge.empty();
        },
        30s));
    ASSERT_TRUE(eventually([&] { return !encoder.running(); }, 30s));
  }

  // The encoder is gone, so is its FFmpeg: the site is disconnected...
  // (The diagnostics are the bookkeeping's last step.)
  ASSERT_TRUE(eventually([&] { return diagnostics.get("site-1231").last_disconnected.has_value(); }));
  EXPECT_FALSE(tracker.is_connected("site-1231"));
  EXPECT_TRUE(has_event(events, "Source North Field disconnected"));
  EXPECT_FALSE(traffic.get("site-1231").connected_since.has_value());

  // ...and what it sent went out on the group as MPEG-TS, seven transport
  // packets at most per datagram.
  ASSERT_GT(capture.count(bridge), 20u);
  for (const auto& d : capture.datagrams(bridge)) {
    ASSERT_LE(d.size(), 1316u);
    ASSERT_EQ(d.size() % 188, 0u);
    ASSERT_EQ(d[0], 0x47);
  }
  capture.save(work / "site-1231.ts", bridge);
  const std::string streams = probe_streams(work / "site-1231.ts");
  EXPECT_NE(streams.find(kSmallPicture), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=aac|codec_type=audio"), std::string::npos) << streams;

  // A new FFmpeg listens 2 s later and counts as the next connection.
  ASSERT_TRUE(eventually([&] { return diagnostics.get("site-1231").reconnect_count == 2; }));
  EXPECT_TRUE(tracker.is_connected("site-1231"));
  const auto d = diagnostics.get("site-1231");
  EXPECT_GE(*d.last_connected - *d.last_disconnected, 1900ms);
  // FFmpeg wrote the group itself: nothing was counted.
  EXPECT_EQ(traffic.get("site-1231").bytes_total, 0u);
  EXPECT_EQ(traffic.get("site-1231").packets_total, 0u);
}

TEST_F(FfmpegBridgeTest, RistIngestPublishesTheFeedOnTheSiteGroup) {
  Source site = make_site(1232, "Hill");
  site.protocol = Protocol::Rist;
  GroupCapture capture(MulticastGroup::site(1232));
  start_ingest(site);
  // Our own child must be the one that holds the port.
  ASSERT_TRUE(eventually([&] { return children_listening_on("rist://@0.0.0.0:6232") && testing::udp_bound(6232); }));
  EXPECT_TRUE(tracker.is_connected("site-1232"));
  EXPECT_TRUE(has_event(events, "Source Hill connected"));

  PeerProcess sender({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                      "testsrc=rate=25:size=320x240", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-t", "20",
                      "-f", "mpegts", "rist://127.0.0.1:6232"});
  const pid_t child = relay_ffmpeg_children().at(0).pid;
  GroupCapture::Senders bridge;
  ASSERT_TRUE(eventually(
      [&] {
        bridge = testing::udp_ports_of(child);
        return capture.bytes(bridge) > 100000;
      },
      30s));
  capture.save(work / "site-1232.ts", bridge);
  const std::string streams = probe_streams(work / "site-1232.ts");
  EXPECT_NE(streams.find(kSmallPicture), std::string::npos) << streams;
  EXPECT_EQ(traffic.get("site-1232").bytes_total, 0u);
}

TEST_F(FfmpegBridgeTest, IngestChildThatDiesIsReportedAndStartedAgainAfterTwoSeconds) {
  const Source site = make_site(1233, "Quay");
  start_ingest(site);
  ASSERT_TRUE(eventually([] { return relay_ffmpeg_children().size() == 1; }));
  const pid_t first = relay_ffmpeg_children()[0].pid;
  ASSERT_TRUE(tracker.is_connected("site-1233"));

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !tracker.is_connected("site-1233"); }));
  // The event follows the tracker in the bookkeeping, a moment later.
  EXPECT_TRUE(eventually([&] { return has_event(events, "Source Quay disconnected"); }));

  ASSERT_TRUE(eventually([&] { return diagnostics.get("site-1233").reconnect_count == 2; }));
  const auto kids = relay_ffmpeg_children();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_NE(kids[0].pid, first);
  const auto d = diagnostics.get("site-1233");
  EXPECT_GE(*d.last_connected - *d.last_disconnected, 1900ms);
  EXPECT_TRUE(test::log_lines().empty());
}

TEST_F(FfmpegBridgeTest, RtmpStationGetsTheRoutedFeedAndFollowsRerouting) {
  const MulticastGroup a = MulticastGroup::site(1234);
  const MulticastGroup b = MulticastGroup::site(1235);
  PeerProcess feed_a = group_publisher(a, "320x240");
  PeerProcess feed_b = group_publisher(b, "640x360");
  const unsigned short port = testing::free_tcp_port();
  const std::string listen_url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
  configure_station(1234, Protocol::Rtmp, port, 1234, 1235);

  auto station = std::make_unique<PeerProcess>(std::vector<std::string>{
      "ffmpeg", "-nostdin", "-loglevel", "error", "-listen", "1", "-i", listen_url, "-c", "copy", "-y",
      (work / "first.ts").string()});
  ASSERT_TRUE(eventually([&] { return testing::tcp_listening(port); }));
  start_output("vmix-1234", rtmp_output_args(kLoopback, port, "live/x"));

  ASSERT_TRUE(eventually([&] { return probe_streams(work / "first.ts").find(kSmallPicture) != std::string::npos; },
                         30s));
  const auto on_a = children_reading(a);
  ASSERT_EQ(on_a.size(), 1u);
  const pid_t first = on_a[0].pid;
  // On air: unlike a thumbnail, the output's FFmpeg and its threads run at
  // the gateway's own priority.
  const auto threads = testing::thread_priorities(first);
  ASSERT_FALSE(threads.empty());
  for (const auto& t : threads) EXPECT_EQ(t, testing::own_priority());

  // Another feed: the child on the old group is killed and one on the new
  // group started (at the bridge's next look at its route; how soon that
  // comes on a busy machine is no fault of the bridge).
  route("vmix-1234", FeedSource::source("site-1235"));
  ASSERT_TRUE(eventually([&] { return children_reading(b).size() == 1 && children_reading(a).empty(); }, 30s));
  EXPECT_EQ(relay_ffmpeg_children().size(), 1u);
  EXPECT_NE(children_reading(b)[0].pid, first);

  // The first station's publisher went away with the old child; a fresh
  // listener on the same port gets the new feed (the bridge keeps starting
  // its child until the station takes the stream).
  ASSERT_TRUE(eventually([&] { return !station->running(); }));
  station = std::make_unique<PeerProcess>(std::vector<std::string>{
      "ffmpeg", "-nostdin", "-loglevel", "error", "-listen", "1", "-i", listen_url, "-c", "copy", "-y",
      (work / "second.ts").string()});
  ASSERT_TRUE(eventually(
      [&] { return probe_streams(work / "second.ts").find(kLargerPicture) != std::string::npos; }, 30s))
      << "station running: " << station->running() << ", bridge children: " << relay_ffmpeg_children().size()
      << ", received: " << (fs::exists(work / "second.ts") ? fs::file_size(work / "second.ts") : 0) << " bytes, "
      << probe_streams(work / "second.ts");
  // Nothing is logged but the children that found no station listening.
  for (const auto& line : test::log_lines()) {
    EXPECT_TRUE(line.starts_with("ffmpeg output to rtmp://127.0.0.1:" + std::to_string(port) + " failed: ")) << line;
    EXPECT_EQ(line.find("live/x"), std::string::npos) << "the path stays out of the log";
  }
}

TEST_F(FfmpegBridgeTest, UnroutingKeepsTheChildAndAChildThatExitsIsStartedAgain) {
  const MulticastGroup a = MulticastGroup::site(1236);
  configure_station(1236, Protocol::Rist, 9, 1236, 1237);
  // Nothing needs to listen: FFmpeg waits for the group's first datagram.
  start_output("vmix-1236", rist_output_args(kLoopback, 9));
  ASSERT_TRUE(eventually([&] { return children_reading(a).size() == 1; }));
  const pid_t first = children_reading(a)[0].pid;

  const std::string key = "output_vmix-1236";
  EXPECT_EQ(on_air.feed(key), FeedSource::source("site-1236"));
  route("vmix-1236", FeedSource::none());
  watch_a_few_turns();
  ASSERT_EQ(children_reading(a).size(), 1u);
  EXPECT_EQ(children_reading(a)[0].pid, first);
  // The child carries the old feed on, and the table says which.
  EXPECT_EQ(on_air.feed(key), FeedSource::source("site-1236"));

  // The same feed again changes nothing either.
  route("vmix-1236", FeedSource::source("site-1236"));
  watch_a_few_turns();
  ASSERT_EQ(children_reading(a).size(), 1u);
  EXPECT_EQ(children_reading(a)[0].pid, first);

  // A routed station whose child dies gets a new one at the next pass.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    const auto kids = children_reading(a);
    return kids.size() == 1 && kids[0].pid != first;
  }));
  const std::string killed = "ffmpeg output to rist://127.0.0.1:9 failed: it was killed by signal 9";
  EXPECT_EQ(diagnostics.get(key).last_error, killed);

  // Unrouted, a child that dies is not replaced: there is no feed to follow.
  route("vmix-1236", FeedSource::none());
  const pid_t second = children_reading(a)[0].pid;
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return children_reading(a).empty(); }));
  watch_a_few_turns();
  EXPECT_TRUE(relay_ffmpeg_children().empty());
  EXPECT_EQ(on_air.feed(key), FeedSource::none()) << "nothing is carried any more";

  // A station whose source names nothing starts nothing.
  route("vmix-1236", FeedSource::source("site-999"));
  watch_a_few_turns();
  EXPECT_TRUE(relay_ffmpeg_children().empty());
  route("vmix-1236", FeedSource::source("site-1237"));
  ASSERT_TRUE(eventually([&] { return children_reading(MulticastGroup::site(1237)).size() == 1; }));
  EXPECT_EQ(on_air.feed(key), FeedSource::source("site-1237"));
  // The two children killed from outside, each said once: the same text
  // again within the minute is not logged again.
  EXPECT_EQ(test::log_lines(), std::vector<std::string>{killed});
}

TEST_F(FfmpegBridgeTest, RistStationGetsTheRoutedFeed) {
  const MulticastGroup a = MulticastGroup::site(1238);
  PeerProcess feed = group_publisher(a, "320x240");
  const unsigned short port = testing::free_udp_port();
  configure_station(1238, Protocol::Rist, port, 1238, 1239);
  PeerProcess station({"ffmpeg", "-nostdin", "-loglevel", "error", "-i",
                       "rist://@127.0.0.1:" + std::to_string(port), "-c", "copy", "-y", (work / "rist.ts").string()});
  ASSERT_TRUE(eventually([&] { return testing::udp_bound(port); }));
  start_output("vmix-1238", rist_output_args(kLoopback, port));
  ASSERT_TRUE(eventually([&] { return probe_streams(work / "rist.ts").find(kSmallPicture) != std::string::npos; },
                         30s));
  // What the child writes to the station is counted, and reads as sending.
  ASSERT_TRUE(eventually([&] { return traffic.get("output_vmix-1238").bytes_total > 10'000; }));
  EXPECT_TRUE(traffic.get("output_vmix-1238").connected_since.has_value());
}

// RTMP to a station that takes no connection: the children come and go, the
// feed flows into each, but nothing reaches the station, and the output never
// reads as sending; why is said as a slot push says a call that fails: the
// output's last error, and one log line until it has sent again. Once the
// station listens, it sends; when the station goes away again, that is said
// at once.
TEST_F(FfmpegBridgeTest, AnRtmpOutputToAStationThatIsDownSaysWhyAndReadsAsSendingOnlyWhileTheStationTakesIt) {
  const MulticastGroup a = MulticastGroup::site(1244);
  PeerProcess feed = group_publisher(a, "320x240");
  const unsigned short port = testing::free_tcp_port();
  configure_station(1244, Protocol::Rtmp, port, 1244, 1245);
  start_output("vmix-1244", rtmp_output_args(kLoopback, port, "live/x"));
  const std::string key = "output_vmix-1244";

  std::set<pid_t> children;
  bool ever_sending = false;
  ASSERT_TRUE(eventually(
      [&] {
        ever_sending = ever_sending || traffic.get(key).connected_since.has_value();
        for (const auto& kid : children_reading(a)) children.insert(kid.pid);
        return children.size() >= 3;
      },
      60s));
  EXPECT_FALSE(ever_sending);
  EXPECT_EQ(traffic.get(key).bytes_total, 0u);
  const std::string refused = "ffmpeg output to rtmp://127.0.0.1:" + std::to_string(port) + " failed: Connection refused";
  ASSERT_TRUE(eventually([&] { return diagnostics.get(key).last_error == refused; }));
  EXPECT_EQ(count_log_lines(refused), 1u) << "logged once, not for every child";
  EXPECT_FALSE(diagnostics.get(key).last_connected.has_value());
  EXPECT_EQ(on_air.feed(key), FeedSource::source("site-1244"));

  auto station = std::make_unique<PeerProcess>(std::vector<std::string>{
      "ffmpeg", "-nostdin", "-loglevel", "error", "-listen", "1", "-i",
      "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x", "-c", "copy", "-y", (work / "rtmp.ts").string()});
  ASSERT_TRUE(eventually([&] { return traffic.get(key).connected_since.has_value(); }, 30s));
  ASSERT_TRUE(eventually([&] { return traffic.get(key).bytes_total > 10'000; }));
  // The spell of sending is booked after the failures it got over.
  const auto sending = diagnostics.get(key);
  ASSERT_TRUE(sending.last_connected && sending.last_error_at);
  EXPECT_GT(*sending.last_connected, *sending.last_error_at);
  EXPECT_EQ(sending.reconnect_count, 1u);

  // The station goes away: the next failure is logged at once.
  station.reset();
  ASSERT_TRUE(eventually([&] { return count_log_lines(refused) == 2; }, 30s));
  ASSERT_TRUE(eventually([&] { return !traffic.get(key).connected_since.has_value(); }));
  EXPECT_TRUE(diagnostics.get(key).last_disconnected.has_value());
}

TEST_F(FfmpegBridgeTest, ChildrenThatCannotStartAreLoggedAndRetriedAsEachBridgeSays) {
  // A transports program whose interpreter is missing: every start fails.
  const fs::path broken = data_dir() / kTransportsExeName;
  test::write_file(broken, "#!/nonexistent/interpreter\n");
  ::chmod(broken.c_str(), 0755);
  ASSERT_EQ(resolve_transports_exe(data_dir()), broken.string());

  Source site = make_site(1240, "Dock");
  site.protocol = Protocol::Rist;
  configure_station(1240, Protocol::Rist, 9, 1240, 1241);
  const auto started = std::chrono::steady_clock::now();
  start_ingest(site);
  start_output("vmix-1240", rist_output_args(kLoopback, 9));

  const std::string ingest_line = "ffmpeg ingest bridge failed to spawn (" + broken.string() + "): No such file or directory";
  const std::string output_line = "ffmpeg output bridge failed to spawn (" + broken.string() + "): No such file or directory";

  // The ingest tries again every 2 s, each failure logged and recorded.
  ASSERT_TRUE(eventually([&] { return count_log_lines(ingest_line) >= 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  EXPECT_LE(count_log_lines(ingest_line), 3u);
  const auto d = diagnostics.get("site-1240");
  EXPECT_EQ(d.last_error, ingest_line);
  EXPECT_EQ(d.reconnect_count, 0u);
  EXPECT_FALSE(tracker.is_connected("site-1240"));
  EXPECT_TRUE(events.snapshot().empty());

  // The output bridge tried once and waits for the source to change.
  EXPECT_EQ(count_log_lines(output_line), 1u);
  route("vmix-1240", FeedSource::source("site-1241"));
  ASSERT_TRUE(eventually([&] { return count_log_lines(output_line) == 2; }));
  watch_a_few_turns();
  EXPECT_EQ(count_log_lines(output_line), 2u);
  EXPECT_EQ(diagnostics.get("output_vmix-1240").last_error, output_line);
}

TEST_F(FfmpegBridgeTest, AbortingTheTasksEndsTheirChildren) {
  configure_station(1242, Protocol::Rtmp, 9, 1242, 1243);
  const Source site = make_site(1242, "Gate");
  auto ingest = start_ingest(site);
  auto output = start_output("vmix-1242", rtmp_output_args(kLoopback, 9, "live/vmix-1242"));
  ASSERT_TRUE(eventually([] { return relay_ffmpeg_children().size() == 2; }));
  const auto kids = relay_ffmpeg_children();

  ingest.abort();
  output.abort();
  ASSERT_TRUE(ingest.wait_finished_for(10s));
  ASSERT_TRUE(output.wait_finished_for(10s));
  // Killed and reaped by the time the tasks are finished: not even a zombie.
  EXPECT_TRUE(testing::live_children().empty());
  for (const auto& k : kids) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(k.pid)));
  // An abort reports no disconnection.
  EXPECT_TRUE(tracker.is_connected("site-1242"));
}

}  // namespace
}  // namespace vantorelle
