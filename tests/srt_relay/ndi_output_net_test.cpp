// NDI output against the real FFmpeg and the simulated NDI network: the feed
// routed to a station (or the slate) comes out of the station's sender as
// raw frames and audio of the right layout, the supervisor follows the
// routing, and failures are logged and tried again without spinning.

#include "srt_relay/ndi_output.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "common/task.hpp"
#include "platform/ndi_simulated.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "support/async_fixture.hpp"
#include "support/media_peers.hpp"
#include "support/peer_process.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

using namespace std::chrono_literals;
using testing::children_reading;
using testing::PeerProcess;
using testing::relay_ffmpeg_children;

// A feed on a loopback group, as an ingest would publish it: a small moving
// test picture, with a tone unless it is video only.
std::unique_ptr<PeerProcess> publish(const MulticastGroup& group, bool audio) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                "testsrc=size=160x90:rate=30"};
  if (audio) {
    for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "mp2"}) argv.emplace_back(a);
  }
  for (const char* a : {"-c:v", "mpeg2video", "-f", "mpegts"}) argv.emplace_back(a);
  argv.push_back(fabric_output_url(group));
  return std::make_unique<PeerProcess>(argv);
}

float sample_at(const std::vector<std::uint8_t>& data, std::size_t index) {
  std::uint32_t bits = 0;
  for (int b = 0; b < 4; ++b) bits |= std::uint32_t{data[index * 4 + b]} << (8 * b);
  return std::bit_cast<float>(bits);
}

class NdiOutputTest : public testing::AsyncTest {
 protected:
  void SetUp() override {
    config->write([](MatrixState& s) {
      for (std::uint32_t i : {1u, 2u}) {
        Source site;
        site.index = i;
        site.id = "site-" + std::to_string(i);
        site.name = "Site " + std::to_string(i);
        s.remote_sites[site.id] = site;
      }
    });
  }

  // Aborting the supervisor ends its output with it: no FFmpeg and no
  // sender outlive the task.
  void TearDown() override {
    // The loopback ports of the outputs still running, which must close too.
    std::vector<unsigned short> ports;
    const std::string prefix = "tcp://127.0.0.1:";
    for (const auto& child : relay_ffmpeg_children()) {
      for (const auto& a : child.argv) {
        if (a.rfind(prefix, 0) == 0) ports.push_back(static_cast<unsigned short>(std::stoi(a.substr(prefix.size()))));
      }
    }
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) EXPECT_TRUE(t.wait_finished_for(10s)) << t.name();
    EXPECT_TRUE(relay_ffmpeg_children().empty());
    for (const auto& s : network->senders()) EXPECT_TRUE(s.destroyed) << s.settings.name;
    for (auto port : ports) EXPECT_FALSE(testing::tcp_listening(port)) << port;
    // An abort ends the relay quietly, whatever it was waiting on.
    EXPECT_EQ(test::log_text().find("panic"), std::string::npos) << test::log_text();
  }

  Destination add_station(std::uint32_t index, std::optional<std::string> name, std::uint32_t width,
                          std::uint32_t height, FeedSource source = FeedSource::none()) {
    Destination d;
    d.index = index;
    d.id = "vmix-" + std::to_string(index);
    d.name = "Studio " + std::to_string(index);
    d.protocol = Protocol::Ndi;
    d.ndi_output_name = std::move(name);
    d.ndi_output_width = width;
    d.ndi_output_height = height;
    d.source = std::move(source);
    config->write([&](MatrixState& s) { s.stations.push_back(d); });
    return d;
  }

  void route(const std::string& station_id, FeedSource source) {
    config->write([&](MatrixState& s) {
      for (auto& d : s.stations) {
        if (d.id == station_id) d.source = source;
      }
    });
  }

  TaskHandle start(const Destination& station) {
    RelayContext c;
    c.config = config;
    c.telemetry.on_air = on_air;
    c.data_folder = data.data_folder();
    c.timings.retry_delay = retry_delay;
    NdiRelayLinks links;
    links.platform = network;
    links.blocking_pool = pool;
    tasks.push_back(spawn_task(io.get_executor(), "output_" + station.id, ndi_output_supervisor(station, c, links)));
    return tasks.back();
  }

  std::uint64_t video_sent(const std::string& name) const {
    const auto s = network->sender(name);
    return s ? s->video_frames_sent : 0;
  }

  test::ScopedProgramData data;
  ConfigHandle config = std::make_shared<SharedConfig>();
  OnAirTable on_air;
  std::shared_ptr<SimulatedNdiNetwork> network = SimulatedNdiNetwork::create();
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(4);
  std::chrono::milliseconds retry_delay = 500ms;
  std::vector<TaskHandle> tasks;
};

TEST_F(NdiOutputTest, TheRoutedFeedComesOutAsFramesOfTheStationsSizeAtThirtyASecondWithAudio) {
  auto feed = publish(MulticastGroup::site(1), true);
  const Destination station = add_station(1, "Studio Out", 128, 72, FeedSource::source("site-1"));
  start(station);
  ASSERT_TRUE(network->wait_for_sent_video("Studio Out", 15, 60s)) << test::log_text();

  const auto sender = network->sender("Studio Out").value();
  EXPECT_TRUE(sender.settings.clock_video);
  EXPECT_TRUE(sender.settings.clock_audio);
  EXPECT_FALSE(sender.settings.groups);
  ASSERT_FALSE(sender.recent_video.empty());
  for (const auto& f : sender.recent_video) {
    EXPECT_EQ(f.width, 128u);
    EXPECT_EQ(f.height, 72u);
    EXPECT_EQ(f.fourcc, NdiFourCC::UYVY);
    EXPECT_EQ(f.frame_rate_n, 30);
    EXPECT_EQ(f.frame_rate_d, 1);
    EXPECT_TRUE(f.progressive);
    EXPECT_FLOAT_EQ(f.picture_aspect_ratio, 16.0f / 9.0f);
    EXPECT_EQ(f.line_stride_bytes, 256u);
    EXPECT_EQ(f.data.size(), 128u * 72u * 2u);
  }
  // The moving test picture: frames differ.
  EXPECT_NE(sender.recent_video.front().data, sender.recent_video.back().data);

  // At most thirty frames a second, the rate they are clocked at (fewer only
  // when this machine cannot keep up), and 48 kHz of audio alongside, in
  // frames of 960 samples per channel: 5 audio frames to every 3 video
  // frames, always more than one (one per video frame would fall behind
  // FFmpeg, which would then stall). On a loaded machine video frames that
  // FFmpeg delivered late are skipped while their audio may still go out,
  // so the ratio can rise; what holds is that the audio stays a steady
  // stream at the rate it plays (the sender is clocked), a second's slack.
  const auto t0 = std::chrono::steady_clock::now();
  const auto v0 = sender.video_frames_sent;
  const auto a0 = sender.audio_frames_sent;
  // Three seconds' worth of frames at the full rate, however long they take.
  ASSERT_TRUE(eventually([&] { return video_sent("Studio Out") >= v0 + 90; }, 60s));
  const auto later = network->sender("Studio Out").value();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto video_frames = static_cast<double>(later.video_frames_sent - v0);
  const double fps = video_frames / seconds;
  EXPECT_GT(fps, 5.0);
  EXPECT_LT(fps, 33.0);
  const auto audio_frames = static_cast<double>(later.audio_frames_sent - a0);
  EXPECT_GT(audio_frames / video_frames, 1.05);
  EXPECT_LT(audio_frames, 50.0 * (seconds + 1.0));
  ASSERT_FALSE(later.recent_audio.empty());
  for (const auto& a : later.recent_audio) {
    EXPECT_EQ(a.sample_rate, 48000);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.samples, 960);
    EXPECT_EQ(a.channel_stride_bytes, 3840);
    ASSERT_EQ(a.data.size(), 7680u);
  }
  // The mono tone on both channels, planar: the left half matches the right.
  const auto& last = later.recent_audio.back();
  float loudest = 0;
  for (std::size_t i = 0; i < 960; ++i) {
    ASSERT_FLOAT_EQ(sample_at(last.data, i), sample_at(last.data, 960 + i)) << i;
    loudest = std::max(loudest, std::fabs(sample_at(last.data, i)));
  }
  EXPECT_GT(loudest, 0.05f);
  EXPECT_EQ(test::log_text(), "");
}

// A feed without audio (the slate is one) leaves FFmpeg's audio output
// without a stream, which FFmpeg refuses: the output goes on with video alone.
TEST_F(NdiOutputTest, WithNothingRoutedTheSlateComesOutAndARouteReplacesIt) {
  auto slate = publish(MulticastGroup::slate(), false);
  auto feed = publish(MulticastGroup::site(1), true);
  const Destination station = add_station(2, std::nullopt, 64, 36);
  start(station);

  // Named after the station id.
  ASSERT_TRUE(network->wait_for_sent_video("vmix-2", 10, 60s)) << test::log_text();
  EXPECT_EQ(network->sender("vmix-2")->audio_frames_sent, 0u);
  EXPECT_EQ(children_reading(MulticastGroup::slate()).size(), 1u);
  EXPECT_EQ(on_air.feed("output_vmix-2"), FeedSource::none()) << "the slate is no feed";

  route(station.id, FeedSource::source("site-1"));
  ASSERT_TRUE(eventually([&] { return children_reading(MulticastGroup::site(1)).size() == 1; }, 10s));
  EXPECT_TRUE(children_reading(MulticastGroup::slate()).empty());
  ASSERT_TRUE(eventually([&] { return network->senders().size() == 2 && video_sent("vmix-2") >= 10; }, 60s))
      << test::log_text();
  EXPECT_TRUE(network->senders().front().destroyed);
  EXPECT_TRUE(eventually([&] { return network->sender("vmix-2")->audio_frames_sent > 10; }));

  // Unrouting keeps the output on the feed it has.
  const pid_t child = children_reading(MulticastGroup::site(1)).at(0).pid;
  route(station.id, FeedSource::none());
  // Nothing shows that the route was looked at and kept: the output is
  // watched for four of the turns in which it looks.
  std::this_thread::sleep_for(4 * RelayTimings{}.route_check);
  const auto still = children_reading(MulticastGroup::site(1));
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].pid, child);
  EXPECT_EQ(network->senders().size(), 2u);
  EXPECT_EQ(on_air.feed("output_vmix-2"), FeedSource::source("site-1")) << "the old feed goes on, and says so";
  EXPECT_EQ(test::log_text(), "");
}

TEST_F(NdiOutputTest, AnotherFeedReplacesTheOutputAtOnce) {
  auto one = publish(MulticastGroup::site(1), true);
  auto two = publish(MulticastGroup::site(2), true);
  const Destination station = add_station(3, "Desk", 64, 36, FeedSource::source("site-1"));
  start(station);
  ASSERT_TRUE(network->wait_for_sent_video("Desk", 5, 60s)) << test::log_text();
  const pid_t first = children_reading(MulticastGroup::site(1)).at(0).pid;

  route(station.id, FeedSource::source("site-2"));
  ASSERT_TRUE(eventually([&] { return children_reading(MulticastGroup::site(2)).size() == 1; }, 5s));
  // The old FFmpeg is gone and the old sender destroyed.
  EXPECT_TRUE(eventually([&] {
    const auto kids = relay_ffmpeg_children();
    return std::none_of(kids.begin(), kids.end(), [&](const testing::ChildInfo& c) { return c.pid == first; });
  }));
  EXPECT_TRUE(network->senders().front().destroyed);
  ASSERT_TRUE(eventually([&] { return video_sent("Desk") >= 5; }, 60s)) << test::log_text();
}

TEST_F(NdiOutputTest, WithoutAnNdiRuntimeTheFailureIsLoggedOnceAndNoFfmpegIsStarted) {
  network->fail_initialize("no runtime here");
  auto feed = publish(MulticastGroup::site(1), true);
  const Destination station = add_station(4, "Nowhere", 64, 36, FeedSource::source("site-1"));
  start(station);
  const std::string line = "NDI output for vmix-4 failed: NDI runtime init failed: no runtime here";
  ASSERT_TRUE(eventually([&] { return test::log_text().find(line) != std::string::npos; }));
  // Tried again every retry delay, quietly, and never with an FFmpeg: the
  // failed tries leave no trace to wait for, so four retry delays are
  // watched.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(relay_ffmpeg_children().empty());
    std::this_thread::sleep_for(retry_delay / 5);
  }
  EXPECT_EQ(test::log_lines(), std::vector<std::string>{line});

  // A runtime that comes back is taken up at the next try.
  network->fail_initialize(std::nullopt);
  ASSERT_TRUE(network->wait_for_sent_video("Nowhere", 5, 60s)) << test::log_text();
}

TEST_F(NdiOutputTest, ASizeThatCannotBeSentIsLoggedOnceWithoutStartingFfmpeg) {
  const Destination station = add_station(5, "Odd", 1279, 720, FeedSource::source("site-1"));
  start(station);
  const std::string line =
      "NDI output for vmix-5 failed: failed to build NDI video frame: a UYVY frame needs an even width, not 1279";
  ASSERT_TRUE(eventually([&] { return test::log_text().find(line) != std::string::npos; }));
  // Logged once however often it is tried: the failed tries leave no trace
  // to wait for, so four retry delays are watched.
  std::this_thread::sleep_for(4 * retry_delay);
  EXPECT_EQ(test::log_lines(), std::vector<std::string>{line});
  EXPECT_TRUE(relay_ffmpeg_children().empty());
  EXPECT_TRUE(network->senders().empty());
}

TEST_F(NdiOutputTest, AFeedThatStopsPausesTheOutputAndAnFfmpegThatDiesIsReplaced) {
  auto feed = publish(MulticastGroup::site(1), true);
  const Destination station = add_station(6, "Field", 64, 36, FeedSource::source("site-1"));
  start(station);
  ASSERT_TRUE(network->wait_for_sent_video("Field", 10, 60s)) << test::log_text();

  // The feed stops: nothing is sent and nothing logged, the same FFmpeg waits.
  feed.reset();
  // What FFmpeg still held comes out first, on a loaded machine with gaps
  // of more than half a second: the output has paused once its count stands
  // still for two seconds.
  auto paused_at = video_sent("Field");
  int quiet = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = video_sent("Field");
        quiet = now == paused_at ? quiet + 1 : 0;
        paused_at = now;
        return quiet >= 20;
      },
      60s, 100ms));
  // And it stays paused for longer than a retry delay.
  std::this_thread::sleep_for(3 * retry_delay);
  EXPECT_EQ(video_sent("Field"), paused_at);
  EXPECT_EQ(test::log_text(), "");
  ASSERT_EQ(children_reading(MulticastGroup::site(1)).size(), 1u);
  const pid_t child = children_reading(MulticastGroup::site(1))[0].pid;

  // It comes back: the same output carries on.
  feed = publish(MulticastGroup::site(1), true);
  ASSERT_TRUE(eventually([&] { return video_sent("Field") > paused_at + 10; }, 60s));
  EXPECT_EQ(network->senders().size(), 1u);

  // FFmpeg dies: logged, and a new output follows after the retry delay.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return test::log_text().find("NDI output for vmix-6 failed: ") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return network->senders().size() == 2 && video_sent("Field") >= 5; }, 60s))
      << test::log_text();
  EXPECT_EQ(test::log_lines().size(), 1u) << test::log_text();
}

}  // namespace
}  // namespace vantorelle
