/*
 * Tests the in-process simulated NDI network used in place of a real runtime. It checks that a
 * source's frames follow its declared format, that pausing, removing and failing captures are seen
 * by receivers, and that senders are logged and listed by finders while they exist. It also checks
 * the runtime's failure injection and its lifetime. Each test gets a fresh network, and the
 * fixture's helpers acquire a runtime per call and report a failed step as a non-fatal failure
 * with a null result.
 */
#include "platform/ndi_simulated.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

namespace vantorelle {
namespace {

using namespace std::chrono_literals;

// The generous wait for anything expected to arrive, so slow machines don't fail the test.
constexpr auto patience = 10s;
constexpr auto a_moment = 200ms;  // only ever used where nothing may arrive

// Reads four bytes as a little-endian float, with the byte at offset + 3 as the most significant
// one; e.g. bytes 00 00 80 3F give 0x3F800000, which is 1.0f. data.at throws if the four bytes run
// past the end.
float le_float_at(const std::vector<std::uint8_t>& data, std::size_t offset) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | data.at(offset + static_cast<std::size_t>(i));
  return std::bit_cast<float>(bits);
}

// Every helper goes through acquire_runtime on the fixture's network, so each receiver and sender
// holds its own runtime reference.
class SimulatedNdiTest : public ::testing::Test {
 protected:
  std::shared_ptr<NdiRuntime> runtime() {
    auto rt = net_->acquire_runtime();
    EXPECT_TRUE(rt.has_value());
    return rt ? *rt : nullptr;
  }
  std::unique_ptr<NdiReceiver> receive(const std::string& name) {
    NdiReceiverSettings settings;
    settings.source.name = name;
    auto r = runtime()->create_receiver(settings);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : nullptr;
  }
  std::unique_ptr<NdiSender> send_as(const std::string& name) {
    NdiSenderSettings settings;
    settings.name = name;
    auto s = runtime()->create_sender(settings);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }

  std::shared_ptr<SimulatedNdiNetwork> net_ = SimulatedNdiNetwork::create();
};

TEST_F(SimulatedNdiTest, ASourceProducesFramesOfItsFormat) {
  net_->add_source(SimulatedSourceSpec{"CAM", std::nullopt,
                                       SimulatedVideoFormat{NdiFourCC::BGRA, 16, 8, 30000, 1001},
                                       SimulatedAudioFormat{44100, 2, 3}});
  auto rx = receive("CAM");

  for (std::uint8_t k = 0; k < 3; ++k) {
    auto video = rx->capture_video(patience);
    ASSERT_TRUE(video.has_value());
    ASSERT_TRUE(video->has_value());
    // Frame k of the source has every byte equal to k, so checking the first and last byte shows
    // the frames arrive in order.
    const NdiVideoFrame& f = **video;
    EXPECT_EQ(f.fourcc, NdiFourCC::BGRA);
    EXPECT_EQ(f.width, 16u);
    EXPECT_EQ(f.height, 8u);
    EXPECT_EQ(f.frame_rate_n, 30000);
    EXPECT_EQ(f.frame_rate_d, 1001);
    // The stride is the tight 16 pixels × 4 bytes of BGRA = 64, so the data is 64 × 8 = 512 bytes
    // with no padding.
    EXPECT_EQ(f.line_stride_bytes, 64u);
    ASSERT_EQ(f.data.size(), 16u * 8u * 4u);
    EXPECT_EQ(f.data.front(), k);
    EXPECT_EQ(f.data.back(), k);
  }

  auto audio = rx->capture_audio(patience);
  ASSERT_TRUE(audio.has_value());
  ASSERT_TRUE(audio->has_value());
  const NdiAudioFrame& a = **audio;
  EXPECT_EQ(a.sample_rate, 44100);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.samples, 3);
  // Each channel holds 3 float samples × 4 bytes = 12 bytes, and two channels make the 24 bytes
  // checked next.
  EXPECT_EQ(a.channel_stride_bytes, 12);
  ASSERT_EQ(a.data.size(), 24u);
  // Planar: channel 1's samples start one stride in.
  EXPECT_EQ(le_float_at(a.data, 0), simulated_audio_sample(0, 0, 3));
  // Sample 2 of channel 0 sits at 2 × 4 = 8, and channel 1 begins at one stride, 12, ending with
  // its sample 2 at 20.
  EXPECT_EQ(le_float_at(a.data, 8), simulated_audio_sample(0, 2, 3));
  EXPECT_EQ(le_float_at(a.data, 12), simulated_audio_sample(1, 0, 3));
  EXPECT_EQ(le_float_at(a.data, 20), simulated_audio_sample(1, 2, 3));
}

TEST_F(SimulatedNdiTest, SilentPausedRemovedAndFailingSources) {
  // No audio format is given, so audio captures must come back empty while video still flows.
  auto silent = net_->add_source(SimulatedSourceSpec{"SILENT", std::nullopt, {}, std::nullopt});
  auto rx = receive("SILENT");
  ASSERT_TRUE(rx->capture_video(patience).value().has_value());
  EXPECT_FALSE(rx->capture_audio(a_moment).value().has_value());
  // A zero timeout returns straight away with nothing instead of blocking.
  EXPECT_FALSE(rx->capture_audio(0ms).value().has_value());

  silent.pause();
  EXPECT_FALSE(rx->capture_video(a_moment).value().has_value());
  silent.resume();
  EXPECT_TRUE(rx->capture_video(patience).value().has_value());

  // While a failure text is set, captures return it as an error; setting nullopt clears it before
  // the removal check.
  silent.fail_captures("connection reset");
  auto failed = rx->capture_video(patience);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "connection reset");
  silent.fail_captures(std::nullopt);

  // After removal a capture only times out empty: the receiver stays valid and, as the next lines
  // show, rejoins a new source of the same name.
  silent.remove();
  EXPECT_FALSE(rx->capture_video(a_moment).value().has_value());
  // A source of that name coming back is picked up by the same receiver.
  net_->add_source("SILENT");
  EXPECT_TRUE(rx->capture_video(patience).value().has_value());
}

TEST_F(SimulatedNdiTest, SendersRecordWhatTheyGetAndAreAnnouncedWhileTheyLive) {
  // Sender clocking is turned off for this network before the sender is made.
  net_->honour_sender_clocking(false);
  auto finder = runtime()->create_finder({});
  ASSERT_TRUE(finder.has_value());
  auto tx = send_as("vmix-1");
  auto rx = receive("vmix-1");
  // A live sender is listed by a finder as a source of its name, with no address.
  EXPECT_EQ((*finder)->current_sources().value(), (std::vector<NdiSource>{NdiSource{"vmix-1", std::nullopt}}));

  std::vector<std::uint8_t> pixels(4 * 2 * 2, 0x80);
  // A 4×2 UYVY frame takes 2 bytes per pixel, so the stride is 8 and the data exactly 16 bytes.
  NdiVideoFrameView frame{4, 2, NdiFourCC::UYVY, 30, 1, 16.0f / 9.0f, true, 8, pixels};
  ASSERT_TRUE(tx->send_video(frame).has_value());
  std::vector<std::uint8_t> samples(2 * 960 * 4, 0);
  ASSERT_TRUE(tx->send_audio(NdiAudioFrameView{48000, 2, 960, 3840, samples}).has_value());

  // What the wrapper refuses is not sent.
  NdiVideoFrameView empty = frame;
  empty.width = 0;
  auto refused = tx->send_video(empty);
  ASSERT_FALSE(refused.has_value());
  // A zero width is rejected, and the error text carries the "0x2" the check looks for.
  EXPECT_NE(refused.error().find("0x2"), std::string::npos);
  NdiVideoFrameView short_data = frame;
  // Fifteen bytes is one short of the 8 × 2 = 16 the frame's stride and height need.
  short_data.data = std::span(pixels).first(15);
  EXPECT_FALSE(tx->send_video(short_data).has_value());
  // Seven thousand bytes is short of the 2 channels × 3840 byte stride = 7680 the audio view
  // describes.
  EXPECT_FALSE(tx->send_audio(NdiAudioFrameView{48000, 2, 960, 3840, std::span(samples).first(7000)}).has_value());

  // The log counts only the frames that were accepted, one of each, despite the three refused
  // sends.
  auto log = net_->sender("vmix-1");
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE(log->settings.clock_video);
  EXPECT_EQ(log->video_frames_sent, 1u);
  EXPECT_EQ(log->audio_frames_sent, 1u);
  ASSERT_EQ(log->recent_video.size(), 1u);
  EXPECT_EQ(log->recent_video[0].data, pixels);
  EXPECT_EQ(log->recent_audio.at(0).channel_stride_bytes, 3840);

  // A receiver on the sender's name gets what was sent.
  auto got = rx->capture_video(patience);
  ASSERT_TRUE(got.value().has_value());
  EXPECT_EQ(got.value()->data, pixels);
  EXPECT_EQ(got.value()->width, 4u);
  ASSERT_TRUE(rx->capture_audio(patience).value().has_value());

  // Destroying the sender removes it from the finder's list, while its log stays and is marked
  // destroyed.
  tx.reset();
  EXPECT_TRUE((*finder)->current_sources().value().empty());
  EXPECT_TRUE(net_->sender("vmix-1")->destroyed);
}

TEST_F(SimulatedNdiTest, RuntimeStepsFailWithTheirText) {
  // When initialisation is set to fail, acquiring reports that text and initialize_calls stays at
  // zero.
  net_->fail_initialize("no runtime");
  auto rt = net_->acquire_runtime();
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error(), "no runtime");
  EXPECT_EQ(net_->initialize_calls(), 0);
  net_->fail_initialize(std::nullopt);

  auto live = runtime();
  net_->fail_receiver_create("receiver refused");
  net_->fail_sender_create("sender refused");
  EXPECT_EQ(live->create_receiver({}).error(), "receiver refused");
  EXPECT_EQ(live->create_sender({}).error(), "sender refused");
  // A refused sender leaves nothing in the sender log.
  EXPECT_TRUE(net_->senders().empty());

  // Everything made on the runtime keeps it initialised.
  net_->fail_receiver_create(std::nullopt);
  auto rx = live->create_receiver({});
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(net_->live_receivers(), 1);
  // Dropping the last runtime handle does not uninitialise while a receiver still exists;
  // assigning an error to rx destroys the receiver, and only then does the runtime go down.
  live.reset();
  EXPECT_TRUE(net_->runtime_initialized());
  rx = unexpected(std::string("dropped"));
  EXPECT_EQ(net_->live_receivers(), 0);
  EXPECT_FALSE(net_->runtime_initialized());
}

// Without an installed runtime the process-wide platform refuses with the shared unavailable text.
TEST(NdiPlatformTest, TheDefaultPlatformHasNoRuntime) {
  auto rt = ndi_platform()->acquire_runtime();
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error(), unavailable_ndi_runtime_text);
}

}  // namespace
}  // namespace vantorelle
