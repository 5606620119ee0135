// The NDI runtime loader against a stand-in library of the runtime's C
// interface, found the way an installed runtime is found (NDI_RUNTIME_DIR_V6):
// discovery, receiving, sending and the runtime's lifetime through it, and an
// NDI site ingested from the stand-in's source with the real FFmpeg.

#include "platform/ndi_runtime_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "common/task.hpp"
#include "platform/ndi_sdk_abi.hpp"
#include "platform/ndi_standin/ndi_standin.hpp"
#include "server/ndi.hpp"
#include "srt_relay/ndi_ingest.hpp"
#include "support/async_fixture.hpp"
#include "support/media_peers.hpp"
#include "support/scoped_program_data.hpp"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStandinDir = VANTORELLE_NDI_STANDIN_DIR;
const std::string kSources =
    "Stand-in Camera|UYVY|64x36|30/1|1;Key Fill|BGRA|32x18|25/1|0;Planar|NV12|32x18|25/1|0";

// The stand-in's own controls, from the copy the loader opened.
struct Standin {
  Standin() {
    handle = ::dlopen((kStandinDir / "libndi.so.6").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return;
    set_sources = reinterpret_cast<VantorelleStandinSetSources*>(::dlsym(handle, "vantorelle_standin_set_sources"));
    sent = reinterpret_cast<VantorelleStandinSentFn*>(::dlsym(handle, "vantorelle_standin_sent"));
    live_frames = reinterpret_cast<VantorelleStandinCount*>(::dlsym(handle, "vantorelle_standin_live_frames"));
    live_instances = reinterpret_cast<VantorelleStandinCount*>(::dlsym(handle, "vantorelle_standin_live_instances"));
    initialized = reinterpret_cast<VantorelleStandinCount*>(::dlsym(handle, "vantorelle_standin_initialized"));
  }
  ~Standin() {
    if (handle != nullptr) ::dlclose(handle);
  }
  void* handle = nullptr;
  VantorelleStandinSetSources* set_sources = nullptr;
  VantorelleStandinSentFn* sent = nullptr;
  VantorelleStandinCount* live_frames = nullptr;
  VantorelleStandinCount* live_instances = nullptr;
  VantorelleStandinCount* initialized = nullptr;
};

float float_at(const std::vector<std::uint8_t>& data, std::size_t offset) {
  float v = 0;
  std::memcpy(&v, data.data() + offset, 4);
  return v;
}

class NdiRuntimeLibraryTest : public testing::AsyncTest {
 protected:
  // Loads the stand-in as an installed runtime is found.
  LoadedNdiRuntime load_standin() {
    ::setenv(std::string(kNdiRuntimeDirVariable).c_str(), kStandinDir.c_str(), 1);
    auto loaded = load_ndi_runtime_library();
    ::unsetenv(std::string(kNdiRuntimeDirVariable).c_str());
    if (!loaded) ADD_FAILURE() << loaded.error();
    standin = std::make_unique<Standin>();
    if (standin->set_sources != nullptr) standin->set_sources(kSources.c_str());
    return loaded ? std::move(*loaded) : LoadedNdiRuntime{};
  }

  test::ScopedProgramData data;
  std::unique_ptr<Standin> standin;
};

TEST_F(NdiRuntimeLibraryTest, WithoutALibraryTheGatewaySaysWhatItTriedOnce) {
  const fs::path empty = data.base() / "no-runtime-here";
  fs::create_directories(empty);
  const auto missing = load_ndi_runtime_library(empty);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find((empty / "libndi.so.6").string()), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("libndi.so.6: cannot open shared object file"), std::string::npos) << missing.error();

  ::unsetenv(std::string(kNdiRuntimeDirVariable).c_str());
  EXPECT_FALSE(install_ndi_runtime_if_present());
  EXPECT_EQ(test::log_lines(),
            std::vector<std::string>{"ndi: no NDI runtime, so NDI sources and outputs are unavailable: libndi.so.6: "
                                     "cannot open shared object file: No such file or directory"});
  // The layer stays unavailable.
  const auto runtime = ndi_platform()->acquire_runtime();
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), unavailable_ndi_runtime_text);
}

TEST_F(NdiRuntimeLibraryTest, TheStandInFoundThroughTheRuntimeFolderServesDiscoveryReceiversAndSenders) {
  LoadedNdiRuntime loaded = load_standin();
  ASSERT_TRUE(loaded.platform);
  ASSERT_NE(standin->handle, nullptr);
  EXPECT_EQ(fs::path(loaded.location), kStandinDir / "libndi.so.6");
  EXPECT_EQ(loaded.version, "stand-in for tests");
  EXPECT_EQ(standin->initialized(), 0);

  {
    // Discovery: every source, in the runtime's order, with its address.
    auto discovery = NdiDiscovery::create(*loaded.platform);
    ASSERT_TRUE(discovery);
    EXPECT_EQ(standin->initialized(), 1);
    EXPECT_EQ(ndi_source_names(discovery->get()),
              (std::vector<std::string>{"Stand-in Camera", "Key Fill", "Planar"}));
    const auto camera = (*discovery)->find_source("Stand-in Camera");
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->address, "127.0.0.1:5961");

    // Receiving: frames as the runtime lays them out, padded lines included.
    auto runtime = loaded.platform->acquire_runtime();
    ASSERT_TRUE(runtime);
    NdiReceiverSettings settings;
    settings.source = *camera;
    auto receiver = (*runtime)->create_receiver(settings).value();
    const auto video = receiver->capture_video(2s).value();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->width, 64u);
    EXPECT_EQ(video->height, 36u);
    EXPECT_EQ(video->fourcc, NdiFourCC::UYVY);
    EXPECT_EQ(video->frame_rate_n, 30);
    EXPECT_EQ(video->frame_rate_d, 1);
    EXPECT_TRUE(video->progressive);
    EXPECT_EQ(video->line_stride_bytes, 64u * 2 + 32);
    EXPECT_EQ(video->data.size(), (64u * 2 + 32) * 36);
    EXPECT_EQ(video->data[64 * 2], 0xEE);  // the padding of the first line

    const auto audio = receiver->capture_audio(2s).value();
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sample_rate, 48000);
    EXPECT_EQ(audio->channels, 2);
    EXPECT_EQ(audio->samples, 1600);
    EXPECT_EQ(audio->channel_stride_bytes, 1600 * 4 + 64);
    ASSERT_EQ(audio->data.size(), std::size_t{1600 * 4 + 64 + 1600 * 4});
    EXPECT_EQ(float_at(audio->data, 4 * 800), 0.5f);
    EXPECT_EQ(float_at(audio->data, audio->channel_stride_bytes + 4 * 800), 1.5f);

    NdiReceiverSettings key_settings;
    key_settings.source = *(*discovery)->find_source("Key Fill");
    auto key = (*runtime)->create_receiver(key_settings).value();
    const auto key_frame = key->capture_video(2s).value();
    ASSERT_TRUE(key_frame);
    EXPECT_EQ(key_frame->fourcc, NdiFourCC::BGRA);
    EXPECT_EQ(key_frame->line_stride_bytes, 32u * 4 + 32);
    // No audio from a source without any: the capture times out empty.
    EXPECT_FALSE(key->capture_audio(100ms).value());
    // Every frame was handed back to the runtime.
    EXPECT_EQ(standin->live_frames(), 0);

    // Sending: the frame's layout reaches the runtime as given.
    NdiSenderSettings sender_settings;
    sender_settings.name = "Gateway Out";
    auto sender = (*runtime)->create_sender(sender_settings).value();
    std::vector<std::uint8_t> pixels(64 * 36 * 2, 0x42);
    NdiVideoFrameView view;
    view.width = 64;
    view.height = 36;
    view.line_stride_bytes = 128;
    view.data = pixels;
    ASSERT_TRUE(sender->send_video(view));
    std::vector<std::uint8_t> samples(960 * 2 * 4);
    const float left = 0.25f, right = -0.25f;
    std::memcpy(samples.data(), &left, 4);
    std::memcpy(samples.data() + 3840, &right, 4);
    ASSERT_TRUE(sender->send_audio(NdiAudioFrameView{48000, 2, 960, 3840, samples}));
    // A frame the layer refuses never reaches the runtime.
    NdiVideoFrameView empty = view;
    empty.width = 0;
    EXPECT_FALSE(sender->send_video(empty));

    VantorelleStandinSent sent{};
    ASSERT_TRUE(standin->sent("Gateway Out", &sent));
    EXPECT_EQ(sent.live, 1);
    EXPECT_TRUE(sent.clock_video);
    EXPECT_TRUE(sent.clock_audio);
    EXPECT_FALSE(sent.groups_given);
    EXPECT_EQ(sent.video_frames, 1);
    EXPECT_EQ(sent.xres, 64);
    EXPECT_EQ(sent.yres, 36);
    EXPECT_EQ(sent.fourcc, ndi_abi::kFourccUYVY);
    EXPECT_EQ(sent.rate_n, 30);
    EXPECT_EQ(sent.rate_d, 1);
    EXPECT_FLOAT_EQ(sent.aspect, 16.0f / 9.0f);
    EXPECT_EQ(sent.frame_format, ndi_abi::kFrameFormatProgressive);
    EXPECT_EQ(sent.timecode, ndi_abi::kSendTimecodeSynthesize);
    EXPECT_EQ(sent.stride, 128);
    EXPECT_EQ(sent.first_byte, 0x42);
    EXPECT_EQ(sent.audio_frames, 1);
    EXPECT_EQ(sent.sample_rate, 48000);
    EXPECT_EQ(sent.channels, 2);
    EXPECT_EQ(sent.samples, 960);
    EXPECT_EQ(sent.channel_stride, 3840);
    EXPECT_EQ(sent.audio_fourcc, ndi_abi::kFourccFLTP);
    EXPECT_EQ(sent.first_left, 0.25f);
    EXPECT_EQ(sent.first_right, -0.25f);
    EXPECT_GT(standin->live_instances(), 0);
  }
  // The last handle gone, the runtime is shut down and nothing is left open.
  EXPECT_EQ(standin->live_instances(), 0);
  EXPECT_EQ(standin->initialized(), 0);
}

// Through the loaded runtime, a site ingests the stand-in's source: its lines
// arrive padded, and only the pixels reach FFmpeg. At the size sources
// really send (1080p with audio) as at a toy size.
TEST_F(NdiRuntimeLibraryTest, AnNdiSiteIsIngestedFromTheStandInsSource) {
  LoadedNdiRuntime loaded = load_standin();
  ASSERT_TRUE(loaded.platform);
  ASSERT_NE(standin->set_sources, nullptr);
  standin->set_sources((kSources + ";Stand-in HD|UYVY|1920x1080|30/1|1").c_str());
  auto discovery = NdiDiscovery::create(*loaded.platform).value();

  struct Case {
    const char* source;
    std::uint32_t index;
    std::uint32_t width, height;
    std::size_t bytes;  // captured before the stream is looked at
  };
  for (const Case c : {Case{"Stand-in Camera", 41, 64, 36, 60000}, Case{"Stand-in HD", 42, 1920, 1080, 600000}}) {
    SCOPED_TRACE(c.source);
    Source site;
    site.index = c.index;
    site.id = "site-" + std::to_string(c.index);
    site.name = "Booth";
    site.protocol = Protocol::Ndi;
    site.ndi_source_name = c.source;
    RelayContext context;
    context.config = std::make_shared<SharedConfig>();
    context.data_folder = data.data_folder();
    NdiRelayLinks links;
    links.platform = loaded.platform;
    links.blocking_pool = std::make_shared<boost::asio::thread_pool>(2);
    NdiSourceLookup lookup = [discovery](std::string_view name) { return discovery->find_source(name); };

    testing::GroupCapture capture(MulticastGroup::site(c.index));
    TaskHandle task = spawn_task(io.get_executor(), site.id, ndi_source_ingest(site, context, lookup, links));
    // However long FFmpeg's start-up takes on a loaded machine, within its
    // allowance (the log stays empty), then the bytes as it goes on.
    ASSERT_TRUE(eventually([&] { return capture.bytes() > c.bytes; }, context.timings.ffmpeg_start_allowance + 30s))
        << test::log_text();
    task.abort();
    ASSERT_TRUE(task.wait_finished_for(10s));

    const fs::path file = data.base() / (site.id + ".ts");
    capture.save(file);
    const std::string streams = testing::probe_streams(file);
    const std::string size = "width=" + std::to_string(c.width) + "|height=" + std::to_string(c.height);
    EXPECT_NE(streams.find("codec_name=mpeg2video|codec_type=video|" + size), std::string::npos) << streams;
    EXPECT_NE(streams.find("r_frame_rate=30/1"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=mp2|codec_type=audio"), std::string::npos) << streams;

    // Each frame of the source is one flat grey: a frame that took in the
    // lines' padding would show bands of it. (Frames the capture caught
    // without their reference frame decode as garbage: most, not all, are
    // looked at.)
    const auto decoded = testing::run_command(
        {"ffmpeg", "-v", "quiet", "-i", file.string(), "-frames:v", "30", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    const std::size_t frame = std::size_t{c.width} * c.height;
    const std::size_t frames = decoded.out.size() / frame;
    ASSERT_GE(frames, 10u);
    std::size_t flat = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      const auto begin = decoded.out.begin() + static_cast<std::ptrdiff_t>(f * frame);
      const auto [lo, hi] = std::minmax_element(begin, begin + static_cast<std::ptrdiff_t>(frame), [](char a, char b) {
        return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
      });
      if (static_cast<unsigned char>(*hi) - static_cast<unsigned char>(*lo) <= 6) ++flat;
    }
    EXPECT_GE(flat * 2, frames) << flat << " of " << frames << " frames are flat";
  }

  EXPECT_EQ(standin->live_frames(), 0);
  EXPECT_EQ(test::log_text(), "");
}

}  // namespace
}  // namespace vantorelle
