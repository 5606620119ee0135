// NDI ingest against the simulated NDI network and the real FFmpeg: what a
// source delivers comes out on the site's loopback group as MPEG-TS that
// ffprobe reads, and every way a run can end is reported and retried.

#include "srt_relay/ndi_ingest.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "common/task.hpp"
#include "platform/ndi_simulated.hpp"
#include "server/ndi.hpp"
#include "srt_relay/transports.hpp"
#include "support/async_fixture.hpp"
#include "support/fabric_peers.hpp"
#include "support/log_checks.hpp"
#include "support/media_peers.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GroupCapture;
using testing::relay_ffmpeg_children;
using test::count_log_lines_starting;
using test::has_event;

// How long a test waits for the ingest's FFmpeg to take its inputs: as long
// as the gateway gives it to start, which a busy machine can use up.
const std::chrono::milliseconds kFfmpegStart = RelayTimings{}.ffmpeg_start_allowance;

Source ndi_site(std::uint32_t index, std::optional<std::string> source_name) {
  Source s;
  s.index = index;
  s.id = "site-" + std::to_string(index);
  s.name = "Camera " + std::to_string(index);
  s.protocol = Protocol::Ndi;
  s.ndi_source_name = std::move(source_name);
  return s;
}

// The loopback ports the ingest's FFmpeg was told to read.
std::set<unsigned short> tcp_ports_in(const std::vector<std::string>& argv) {
  std::set<unsigned short> ports;
  const std::string prefix = "tcp://127.0.0.1:";
  for (const auto& a : argv) {
    if (a.rfind(prefix, 0) == 0) ports.insert(static_cast<unsigned short>(std::stoi(a.substr(prefix.size()))));
  }
  return ports;
}

class NdiIngestTest : public testing::AsyncTest {
 protected:
  void SetUp() override { fs::create_directories(work); }

  // Aborting an ingest ends it at once with everything it held: its FFmpeg,
  // its listeners and its receiver.
  void TearDown() override {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) EXPECT_TRUE(t.wait_finished_for(10s)) << t.name();
    EXPECT_TRUE(relay_ffmpeg_children().empty());
    for (auto port : seen_ports) EXPECT_FALSE(testing::tcp_listening(port)) << port;
    EXPECT_EQ(network->live_receivers(), 0);
    // An abort ends the relay quietly, whatever it was waiting on.
    EXPECT_EQ(test::log_text().find("panic"), std::string::npos) << test::log_text();
  }

  RelayContext context() const {
    RelayContext c;
    c.telemetry.tracker = tracker;
    c.telemetry.traffic = traffic;
    c.telemetry.diagnostics = diagnostics;
    c.events = events;
    c.config = std::make_shared<SharedConfig>();
    c.data_folder = data_dir;
    c.timings.retry_delay = retry_delay;
    c.timings.ffmpeg_publish_silence = publish_silence;
    c.timings.ffmpeg_start_allowance = start_allowance;
    return c;
  }

  NdiRelayLinks links() const {
    NdiRelayLinks l;
    l.platform = network;
    l.blocking_pool = pool;
    l.timings = timings;
    return l;
  }

  // A 1920x1080 UYVY source at 30 frames a second, with sound, on the
  // simulated network; its name.
  std::string add_full_hd_source(std::string name) {
    SimulatedSourceSpec wanted;
    wanted.name = std::move(name);
    wanted.video = SimulatedVideoFormat{NdiFourCC::UYVY, 1920, 1080, 30, 1};
    network->add_source(wanted);
    return wanted.name;
  }

  TaskHandle start(const Source& site) {
    NdiSourceLookup lookup = [d = discovery](std::string_view name) { return d->find_source(name); };
    tasks.push_back(spawn_task(io.get_executor(), site.id, ndi_source_ingest(site, context(), lookup, links())));
    return tasks.back();
  }

  // The ingest's FFmpeg, once there; its ports are checked at the end.
  std::optional<testing::ChildInfo> ingest_child() {
    auto kids = relay_ffmpeg_children();
    if (kids.size() != 1) return std::nullopt;
    const auto ports = tcp_ports_in(kids[0].argv);
    seen_ports.insert(ports.begin(), ports.end());
    return kids[0];
  }

  // Makes the transports program the real FFmpeg with its arguments (the
  // bash array `args`) changed by `edit` first.
  void install_edited_ffmpeg(const std::string& edit) {
    fs::create_directories(data_dir);
    const fs::path program = data_dir / std::string(kTransportsExeName);
    test::write_file(program, "#!/bin/bash\nargs=(\"$@\")\n" + edit + "\nexec ffmpeg \"${args[@]}\"\n");
    fs::permissions(program, fs::perms::owner_all);
  }

  // Captures the group until it holds `bytes`, then what ffprobe reads of it.
  std::string probe_group(std::uint32_t index, std::size_t bytes = 60000) {
    GroupCapture capture(MulticastGroup::site(index));
    if (!eventually([&] { return capture.bytes() >= bytes; }, 60s)) return "(only " + std::to_string(capture.bytes()) + " bytes)";
    const fs::path file = work / ("site-" + std::to_string(index) + ".ts");
    capture.save(file);
    return testing::probe_streams(file);
  }

  test::ScopedProgramData data;
  fs::path work = data.base() / "work";
  fs::path data_dir = data.data_folder();
  std::shared_ptr<SimulatedNdiNetwork> network = SimulatedNdiNetwork::create();
  std::shared_ptr<NdiDiscovery> discovery = NdiDiscovery::create(*network).value();
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(4);
  std::chrono::milliseconds retry_delay = 500ms;
  std::chrono::milliseconds publish_silence = RelayTimings{}.ffmpeg_publish_silence;
  std::chrono::milliseconds start_allowance = RelayTimings{}.ffmpeg_start_allowance;
  NdiTimings timings;
  ConnectionTracker tracker;
  EventLog events;
  TrafficStats traffic;
  EndpointDiagnostics diagnostics;
  std::vector<TaskHandle> tasks;
  std::set<unsigned short> seen_ports;
};

struct MovingSource {
  const char* name;
  NdiFourCC fourcc;
  std::int32_t rate_n, rate_d;
  bool audio;
  const char* rate_text;
};

TEST_F(NdiIngestTest, MovingVideoAndAudioComeOutAsMpegTsOfTheSourcesSizeAndRate) {
  timings.first_audio_wait = 1500ms;  // the source without audio waits this long for it
  for (const MovingSource& m : {MovingSource{"uyvy-with-audio", NdiFourCC::UYVY, 30, 1, true, "30/1"},
                                MovingSource{"bgra-video-only", NdiFourCC::BGRA, 30000, 1001, false, "30000/1001"}}) {
    SCOPED_TRACE(m.name);
    const std::uint32_t index = m.audio ? 21 : 22;
    SimulatedSourceSpec wanted;
    wanted.name = std::string("STUDIO (") + m.name + ")";
    wanted.video = SimulatedVideoFormat{m.fourcc, 64, 36, m.rate_n, m.rate_d};
    if (!m.audio) wanted.audio.reset();
    auto source = network->add_source(wanted);
    const Source site = ndi_site(index, wanted.name);
    TaskHandle task = start(site);

    // (The diagnostics are the connect bookkeeping's last step.)
    ASSERT_TRUE(eventually([&] { return diagnostics.get(site.id).reconnect_count == 1; }, kFfmpegStart))
        << test::log_text();
    EXPECT_TRUE(tracker.is_connected(site.id));
    EXPECT_TRUE(has_event(events, "Source " + site.name + " connected"));
    ASSERT_TRUE(ingest_child());
    const auto argv = ingest_child()->argv;
    const bool child_has_audio = std::find(argv.begin(), argv.end(), "f32le") != argv.end();
    EXPECT_EQ(child_has_audio, m.audio);

    const std::string streams = probe_group(index);
    EXPECT_NE(streams.find("codec_name=mpeg2video|codec_type=video|width=64|height=36"), std::string::npos) << streams;
    EXPECT_NE(streams.find(std::string("r_frame_rate=") + m.rate_text), std::string::npos) << streams;
    EXPECT_EQ(streams.find("codec_name=mp2|codec_type=audio") != std::string::npos, m.audio) << streams;
    // The frames keep coming: the source is read as it plays.
    const auto delivered = source.video_frames_delivered();
    EXPECT_TRUE(eventually([&] { return source.video_frames_delivered() > delivered + 30; }));
    // FFmpeg writes the group itself: the ingest counts nothing.
    EXPECT_EQ(traffic.get(site.id).bytes_total, 0u);

    task.abort();
    ASSERT_TRUE(task.wait_finished_for(5s));
    source.remove();
  }
  // Stopped by an abort, an ingest books no disconnect.
  EXPECT_FALSE(has_event(events, "Source Camera 21 disconnected"));
}

// At the sizes sources really send, a frame is megabytes: FFmpeg, opening
// its inputs one after the other, reads only the audio connection for a
// while, and a video write waited on then held the audio back with it, for
// good, while the site showed connected.
TEST_F(NdiIngestTest, AFullHdSourceWithAudioReachesTheSitesGroup) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the simulated source makes and copies its 4 MB
  // frames in instrumented code: on a busy machine they come at a frame or
  // two a second, and its sound with them, so FFmpeg is still reading the
  // first seconds of its inputs when the product's minute for a start runs
  // out. The writers here are the ones the small sources run under it; the
  // other builds run this case.
  GTEST_SKIP() << "full-HD frames through ThreadSanitizer's instrumented copies are too slow to encode live";
#endif
  const Source site = ndi_site(30, add_full_hd_source("FULL HD"));
  start(site);
  ASSERT_TRUE(eventually([&] { return tracker.is_connected(site.id); }, kFfmpegStart)) << test::log_text();

  const std::string streams = probe_group(30, 400000);
  EXPECT_NE(streams.find("codec_name=mpeg2video|codec_type=video|width=1920|height=1080"), std::string::npos)
      << streams;
  EXPECT_NE(streams.find("codec_name=mp2|codec_type=audio"), std::string::npos) << streams;
  EXPECT_EQ(test::log_text(), "");
}

// An FFmpeg that takes the frames but never publishes them used to leave the
// site shown connected with nothing on its group, for good: the run now ends,
// is logged and tried again. Its start-up and its steady running have limits
// of their own, and the log says which one it missed.
struct StuckFfmpeg {
  const char* name;
  // How the transports program differs from FFmpeg (see install_edited_ffmpeg).
  std::string edit;
  RelayTimings limits;
  // Whether FFmpeg opens both its inputs, so the site shows connected: then
  // the retry shows in the connects, else in a new FFmpeg.
  bool inputs_open;
  // Stopped once it has published.
  bool stops;
  const char* why;
};

// The limits of a case: a start-up allowance or a silence for a running
// FFmpeg, each short where the case is meant to miss it and the default
// where a loaded machine must not make it miss it. A start-up allowance
// missed on purpose still leaves FFmpeg time to start and open what it can,
// however loaded the machine.
RelayTimings stuck_limits(std::chrono::milliseconds start, std::chrono::milliseconds silence) {
  RelayTimings t;
  t.ffmpeg_start_allowance = start;
  t.ffmpeg_publish_silence = silence;
  return t;
}

TEST_F(NdiIngestTest, AnFfmpegThatPublishesNothingWhileFramesArriveEndsTheRunAndIsTriedAgain) {
  // A listener that takes connections and never sends: FFmpeg reading it
  // waits for good.
  boost::asio::ip::tcp::acceptor deaf(io, {boost::asio::ip::address_v4::loopback(), 0});
  // FFmpeg's n-th input (1: video, 2: audio) read from the deaf listener.
  const auto input_elsewhere = [&](int n) {
    return "n=0; for i in \"${!args[@]}\"; do [[ ${args[i]} == tcp://* ]] && ((++n == " + std::to_string(n) +
           ")) && args[i]=tcp://127.0.0.1:" + std::to_string(deaf.local_endpoint().port()) + "; done";
  };
  const RelayTimings defaults;
  std::uint32_t index = 31;
  for (const StuckFfmpeg& c : {
           StuckFfmpeg{"its video input elsewhere", input_elsewhere(1),
                       stuck_limits(10000ms, defaults.ffmpeg_publish_silence), false, false,
                       "ffmpeg did not open its video input within 10000 ms of its start"},
           StuckFfmpeg{"its audio input elsewhere", input_elsewhere(2),
                       stuck_limits(10000ms, defaults.ffmpeg_publish_silence), false, false,
                       "ffmpeg did not open its audio input within 10000 ms of its start"},
           StuckFfmpeg{"its output elsewhere", "args[${#args[@]}-1]='udp://127.0.0.1:9'",
                       stuck_limits(10000ms, defaults.ffmpeg_publish_silence), true, false,
                       "ffmpeg published nothing within 10000 ms of its start while the source delivered frames"},
           StuckFfmpeg{"stopped once it has published", "", stuck_limits(defaults.ffmpeg_start_allowance, 1000ms), true,
                       true, "ffmpeg stopped publishing: nothing for 1000 ms while the source delivered frames"},
       }) {
    SCOPED_TRACE(c.name);
    start_allowance = c.limits.ffmpeg_start_allowance;
    publish_silence = c.limits.ffmpeg_publish_silence;
    test::clear_log();
    install_edited_ffmpeg(c.edit);
    const Source site = ndi_site(index++, add_full_hd_source(std::string("SWALLOWED ") + c.name));
    GroupCapture capture(MulticastGroup::site(site.index));
    TaskHandle task = start(site);
    ASSERT_TRUE(eventually([&] { return ingest_child().has_value(); }, 60s)) << test::log_text();
    const pid_t first = ingest_child()->pid;
    if (c.stops) {
      ASSERT_TRUE(eventually([&] { return capture.bytes() > 0; }, 90s)) << test::log_text();
      ASSERT_EQ(::kill(first, SIGSTOP), 0);
    }

    // Logged with its reason, booked as a disconnect (the diagnostics are
    // its last step), and tried again.
    const std::string line = "NDI source ingest for " + site.id + " failed: " + c.why;
    ASSERT_TRUE(eventually(
        [&] { return count_log_lines_starting(line) >= 1 && diagnostics.get(site.id).last_disconnected.has_value(); }, 60s))
        << test::log_text();
    EXPECT_TRUE(has_event(events, "Source " + site.name + " disconnected"));
    if (c.inputs_open) {
      EXPECT_TRUE(eventually([&] { return diagnostics.get(site.id).reconnect_count >= 2; }, 60s));
    } else {
      EXPECT_TRUE(eventually([&] {
        const auto next = ingest_child();
        return next && next->pid != first;
      }, 60s));
      EXPECT_EQ(diagnostics.get(site.id).reconnect_count, 0u);
      EXPECT_FALSE(has_event(events, "Source " + site.name + " connected"));
    }
    task.abort();
    ASSERT_TRUE(task.wait_finished_for(10s));
    const auto lines = test::log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), static_cast<std::ptrdiff_t>(lines.size()))
        << test::log_text();
  }
}

// A loaded machine can take many seconds to start a 1080p encoder: one whose
// first datagram came later than the limit for a running one that stops was
// killed and started again, over and over, and the site never came up.
TEST_F(NdiIngestTest, AnFfmpegSlowToPublishItsFirstDatagramBringsTheSiteUp) {
  // FFmpeg's output waits 15 s after its start before it reaches the group,
  // as a slow start-up would hold it back: longer than a running one may be
  // silent, well within its start-up allowance (both the gateway's own).
  install_edited_ffmpeg(
      R"(url=${args[-1]}; args[-1]=pipe:1; )"
      R"(exec > >(sleep 15; exec ffmpeg -loglevel error -f mpegts -i pipe:0 -c copy -f mpegts "$url"))");
  // The hold makes the start slow, not the picture: a small one, so that
  // frames reach FFmpeg at their rate however loaded the machine. Full HD
  // frames under ThreadSanitizer on a saturated machine came at about one a
  // second, too little media for the held-back output to publish anything
  // within the start-up allowance.
  SimulatedSourceSpec wanted;
  wanted.name = "SLOW START";
  wanted.video = SimulatedVideoFormat{NdiFourCC::UYVY, 320, 180, 30, 1};
  network->add_source(wanted);
  const Source site = ndi_site(38, wanted.name);
  GroupCapture capture(MulticastGroup::site(38));
  start(site);
  ASSERT_TRUE(eventually([&] { return tracker.is_connected(site.id) && ingest_child(); }, kFfmpegStart)) << test::log_text();
  const pid_t encoder = ingest_child()->pid;

  ASSERT_TRUE(eventually([&] { return capture.bytes() > 400000; }, 90s)) << test::log_text();
  // The same FFmpeg, on air from its first start.
  ASSERT_TRUE(ingest_child());
  EXPECT_EQ(ingest_child()->pid, encoder);
  EXPECT_EQ(diagnostics.get(site.id).reconnect_count, 1u);
  EXPECT_EQ(test::log_text(), "");
}

TEST_F(NdiIngestTest, ASourceThatIsNotThereYetIsPickedUpOnceItAppearsWithNothingLogged) {
  const Source site = ndi_site(23, "LATE CAMERA");
  const auto cpu_before = testing::process_cpu_time();
  start(site);
  // Looked up again and again, quietly, without keeping a core busy: watched
  // for six retry delays, the rule under test.
  std::this_thread::sleep_for(6 * retry_delay);
  EXPECT_LT((testing::process_cpu_time() - cpu_before).count(), 0.5);
  EXPECT_EQ(test::log_text(), "");
  EXPECT_TRUE(relay_ffmpeg_children().empty());
  EXPECT_FALSE(tracker.is_connected(site.id));
  // A name that differs only in case is another source.
  network->add_source("late camera");
  // Watched for three lookups: none may take it for the site's source.
  std::this_thread::sleep_for(3 * retry_delay);
  EXPECT_FALSE(tracker.is_connected(site.id));

  network->add_source("LATE CAMERA");
  ASSERT_TRUE(eventually([&] { return tracker.is_connected(site.id); }, kFfmpegStart)) << test::log_text();
  EXPECT_TRUE(ingest_child());
  EXPECT_EQ(test::log_text(), "");
}

TEST_F(NdiIngestTest, WithoutASourceNameTheTaskLogsItOnceAndEnds) {
  const Source site = ndi_site(24, std::nullopt);
  TaskHandle task = start(site);
  ASSERT_TRUE(task.wait_finished_for(10s));
  EXPECT_EQ(test::log_lines(), std::vector<std::string>{"NDI source ingest for site-24: no NDI source name configured"});
  EXPECT_FALSE(tracker.is_connected(site.id));
  EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(NdiIngestTest, AnUnsupportedPixelFormatIsLoggedAndTriedAgain) {
  SimulatedSourceSpec wanted;
  wanted.name = "PLANAR";
  wanted.video.fourcc = NdiFourCC::NV12;
  network->add_source(wanted);
  const Source site = ndi_site(25, "PLANAR");
  start(site);
  const std::string line = "NDI source ingest for site-25 failed: unsupported NDI pixel format: NV12";
  ASSERT_TRUE(eventually([&] { return count_log_lines_starting(line) >= 2; }, 40s)) << test::log_text();
  for (const auto& l : test::log_lines()) EXPECT_EQ(l, line);
  // Each failed run is booked as a disconnect; no FFmpeg was ever started.
  EXPECT_TRUE(has_event(events, "Source Camera 25 disconnected"));
  EXPECT_TRUE(diagnostics.get(site.id).last_disconnected.has_value());
  EXPECT_FALSE(tracker.is_connected(site.id));
  EXPECT_TRUE(relay_ffmpeg_children().empty());
  // Each run frees its receiver (the next run makes one of its own, for as
  // long as it takes to see the format).
  EXPECT_TRUE(eventually([&] { return network->live_receivers() == 0; }));
}

TEST_F(NdiIngestTest, ASourceThatStopsIsReportedDisconnectedAndPickedUpAgain) {
  timings.video_wait = 1000ms;
  auto source = network->add_source("FLAKY");
  const Source site = ndi_site(26, "FLAKY");
  start(site);
  ASSERT_TRUE(eventually([&] { return tracker.is_connected(site.id); }, kFfmpegStart)) << test::log_text();
  ASSERT_TRUE(ingest_child());
  const pid_t first = ingest_child()->pid;

  source.pause();
  ASSERT_TRUE(eventually([&] { return diagnostics.get(site.id).last_disconnected.has_value(); }, 40s));
  EXPECT_FALSE(tracker.is_connected(site.id));
  EXPECT_TRUE(has_event(events, "Source Camera 26 disconnected"));
  EXPECT_EQ(count_log_lines_starting("NDI source ingest for site-26 failed: video capture failed: "), 1u) << test::log_text();
  // Still listed but silent: tried again every 2 s, each try waiting for a
  // first frame, without keeping a core busy.
  const auto cpu_before = testing::process_cpu_time();
  std::this_thread::sleep_for(3s);
  EXPECT_LT((testing::process_cpu_time() - cpu_before).count(), 0.5);
  // Its FFmpeg went with the run.
  EXPECT_TRUE(eventually([&] {
    const auto kids = relay_ffmpeg_children();
    return std::none_of(kids.begin(), kids.end(), [&](const testing::ChildInfo& c) { return c.pid == first; });
  }));

  source.resume();
  ASSERT_TRUE(eventually([&] { return diagnostics.get(site.id).reconnect_count == 2; }, 60s)) << test::log_text();
  EXPECT_TRUE(tracker.is_connected(site.id));
  EXPECT_NE(probe_group(26).find("codec_type=video|width=64|height=36"), std::string::npos);
}

TEST_F(NdiIngestTest, AKilledFfmpegEndsTheRunAndANewOneFollows) {
  network->add_source("STEADY");
  const Source site = ndi_site(27, "STEADY");
  start(site);
  ASSERT_TRUE(eventually([&] { return tracker.is_connected(site.id); }, kFfmpegStart)) << test::log_text();
  ASSERT_TRUE(ingest_child());
  const pid_t first = ingest_child()->pid;
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  ASSERT_TRUE(eventually([&] { return count_log_lines_starting("NDI source ingest for site-27 failed: ") == 1; }, 40s));
  // Whichever notices first: the write into the closed connection, or the
  // exit check.
  const std::string line = test::log_lines().at(0);
  EXPECT_TRUE(line.find("ffmpeg exited unexpectedly: killed by signal 9") != std::string::npos ||
              line.find("Broken pipe") != std::string::npos ||
              line.find("Connection reset by peer") != std::string::npos)
      << line;
  ASSERT_TRUE(eventually([&] { return diagnostics.get(site.id).reconnect_count == 2; }, 60s)) << test::log_text();
  ASSERT_TRUE(ingest_child());
  EXPECT_NE(ingest_child()->pid, first);
}

// FFmpeg is told the picture size once: a source that changes it ends the
// run, and the next run starts on the new size.
TEST_F(NdiIngestTest, ASourceThatChangesItsPictureSizeIsTakenUpAgainAtTheNewSize) {
  SimulatedSourceSpec small;
  small.name = "ZOOM";
  auto first = network->add_source(small);
  const Source site = ndi_site(28, "ZOOM");
  start(site);
  ASSERT_TRUE(eventually([&] { return tracker.is_connected(site.id); }, kFfmpegStart)) << test::log_text();

  SimulatedSourceSpec large = small;
  large.video.width = 128;
  large.video.height = 72;
  first.remove();
  network->add_source(large);
  ASSERT_TRUE(eventually([&] { return count_log_lines_starting("NDI source ingest for site-28 failed: ") >= 1; }, 40s));
  EXPECT_EQ(test::log_lines().at(0),
            "NDI source ingest for site-28 failed: the source changed its video from 64x36 UYVY to 128x72 UYVY");
  ASSERT_TRUE(eventually([&] { return diagnostics.get(site.id).reconnect_count == 2; }, 60s)) << test::log_text();
  const auto argv = ingest_child()->argv;
  EXPECT_NE(std::find(argv.begin(), argv.end(), "128x72"), argv.end());
  EXPECT_NE(probe_group(28).find("codec_type=video|width=128|height=72"), std::string::npos);
}

// FFmpeg holds every video frame back while an audio input it was given
// stays silent: a source whose audio stops must not freeze the feed.
TEST_F(NdiIngestTest, ASourceWhoseAudioStopsKeepsItsPictureFlowing) {
  auto source = network->add_source("MUTED LATER");
  const Source site = ndi_site(29, "MUTED LATER");
  GroupCapture capture(MulticastGroup::site(29));
  start(site);
  ASSERT_TRUE(eventually([&] { return capture.bytes() > 30000; }, 60s)) << test::log_text();
  source.mute_audio(true);
  // Well past anything FFmpeg had buffered before the audio stopped.
  std::this_thread::sleep_for(3s);
  const std::size_t before = capture.bytes();
  EXPECT_TRUE(eventually([&] { return capture.bytes() > before + 30000; }, 40s));
  EXPECT_TRUE(tracker.is_connected(site.id));
  EXPECT_EQ(test::log_text(), "");
}

}  // namespace
}  // namespace vantorelle
