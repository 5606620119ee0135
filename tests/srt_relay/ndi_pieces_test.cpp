// The NDI relays' own arithmetic: audio interleaving and its planar
// opposite, the FFmpeg command lines, pixel formats and frame sizes.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "srt_relay/ndi_ingest.hpp"
#include "srt_relay/ndi_output.hpp"

namespace vantorelle {
namespace {

// Each float is written as its four bits-pattern bytes, lowest byte first, whatever the host's
// byte order; 1.0f (bits 0x3F800000) becomes 00 00 80 3F.
std::vector<std::uint8_t> floats_le(const std::vector<float>& values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

// Reverses floats_le; trailing bytes that do not make a whole float are dropped, since the count
// rounds down (10 bytes give 2 floats).
std::vector<float> floats_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[i * 4 + b]} << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

// The stride is the byte distance from one channel's start to the next, so 3 samples with stride
// 12 pack the channels back to back, while a larger stride leaves padding between them.
NdiAudioFrame planar(std::int32_t channels, std::int32_t samples, std::int32_t stride, std::vector<float> data) {
  NdiAudioFrame f;
  f.sample_rate = 48000;
  f.channels = channels;
  f.samples = samples;
  f.channel_stride_bytes = stride;
  f.data = floats_le(data);
  return f;
}

TEST(NdiAudioInterleave, TakesSampleByChannelInChannelOrder) {
  // Left L0 L1 L2, right R0 R1 R2: written L0 R0 L1 R1 L2 R2, 24 bytes.
  const auto out = interleave_ndi_audio(planar(2, 3, 12, {1, 2, 3, -1, -2, -3}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 24u);
  // Channel c's sample i is read from byte c * stride + i * 4: with stride 12, R0 comes from byte
  // 12, the fourth float given.
  EXPECT_EQ(floats_of(*out), (std::vector<float>{1, -1, 2, -2, 3, -3}));

  // A channel stride wider than the samples: the padding is skipped.
  const auto padded = interleave_ndi_audio(planar(2, 2, 16, {1, 2, 99, 99, -1, -2}));
  // With stride 16 the right channel starts at byte 16, the fifth float, so the two 99s at floats
  // 2 and 3 are never read.
  ASSERT_TRUE(padded);
  EXPECT_EQ(floats_of(*padded), (std::vector<float>{1, -1, 2, -2}));
}

TEST(NdiAudioInterleave, RefusesFramesItCannotRead) {
  // Zero channels or zero samples give no result rather than an empty buffer.
  EXPECT_FALSE(interleave_ndi_audio(planar(0, 3, 12, {})));
  EXPECT_FALSE(interleave_ndi_audio(planar(2, 0, 0, {})));
  // The second channel's samples are not all there.
  EXPECT_FALSE(interleave_ndi_audio(planar(2, 3, 12, {1, 2, 3, -1, -2})));
  // A stride shorter than a channel.
  EXPECT_FALSE(interleave_ndi_audio(planar(2, 3, 8, {1, 2, 3, -1, -2, -3})));
}

// The left channel counts up and the right down, so after the transpose the first half must read
// 0, 1, 2, … and the second half 0, -1, -2, ….
TEST(NdiOutputAudio, TransposesInterleavedChunksToPlanar) {
  std::vector<float> interleaved;
  for (int i = 0; i < kNdiOutputAudioSamples; ++i) {
    interleaved.push_back(static_cast<float>(i));
    interleaved.push_back(static_cast<float>(-i));
  }
  const auto in = floats_le(interleaved);
  // planar_from_interleaved takes bare pointers and no length, so the input must be exactly one
  // chunk before it is called.
  ASSERT_EQ(in.size(), kNdiOutputAudioChunkBytes);
  std::vector<std::uint8_t> out(kNdiOutputAudioChunkBytes);
  planar_from_interleaved(in.data(), out.data());
  const auto samples = floats_of(out);
  for (int i = 0; i < kNdiOutputAudioSamples; ++i) {
    // Sample 0 is 0 on both channels (-0 compares equal to 0), so the first pair cannot tell the
    // channels apart; the rest can.
    ASSERT_EQ(samples[i], static_cast<float>(i)) << i;
    ASSERT_EQ(samples[kNdiOutputAudioSamples + i], static_cast<float>(-i)) << i;
  }
}

TEST(NdiIngestPieces, CarriesUyvyAndBgraOnly) {
  // Only these two FourCCs get an FFmpeg name; each other one listed must give an empty result,
  // reported by name if it does not.
  EXPECT_EQ(ffmpeg_pixel_format(NdiFourCC::UYVY), "uyvy422");
  EXPECT_EQ(ffmpeg_pixel_format(NdiFourCC::BGRA), "bgra");
  for (auto other : {NdiFourCC::UYVA, NdiFourCC::P216, NdiFourCC::PA16, NdiFourCC::YV12, NdiFourCC::I420,
                     NdiFourCC::NV12, NdiFourCC::BGRX, NdiFourCC::RGBA, NdiFourCC::RGBX}) {
    EXPECT_FALSE(ffmpeg_pixel_format(other)) << fourcc_name(other);
  }
}

TEST(NdiIngestPieces, CommandLineWithAndWithoutAudio) {
  NdiIngestFormat f;
  f.pixel_format = "uyvy422";
  f.width = 1920;
  f.height = 1080;
  f.rate_n = 30000;
  f.rate_d = 1001;
  // With audio there is a second TCP input on the second port, read as raw 32-bit float at its
  // rate and channel count, mapped as 1:a and encoded as mp2; the second case shows all of it gone
  // without audio.
  f.audio = NdiIngestFormat::Audio{48000, 2};
  EXPECT_EQ(ndi_ingest_args(f, 40001, 40002, MulticastGroup::site(3)),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt",
                                      "uyvy422", "-s", "1920x1080", "-r", "30000/1001", "-i",
                                      "tcp://127.0.0.1:40001", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i",
                                      "tcp://127.0.0.1:40002", "-map", "0:v", "-map", "1:a", "-c:a", "mp2", "-c:v",
                                      "mpeg2video", "-f", "mpegts",
                                      "udp://239.192.100.3:15003?pkt_size=1316&localaddr=127.0.0.1"}));

  // Without audio; a frame-rate denominator below 1 is written as 1.
  f.pixel_format = "bgra";
  f.rate_n = 25;
  // A zero denominator is written as 1, so the rate comes out as "25/1".
  f.rate_d = 0;
  f.audio.reset();
  EXPECT_EQ(ndi_ingest_args(f, 40001, 40002, MulticastGroup::site(3)),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt",
                                      "bgra", "-s", "1920x1080", "-r", "25/1", "-i", "tcp://127.0.0.1:40001", "-map",
                                      "0:v", "-c:v", "mpeg2video", "-f", "mpegts",
                                      "udp://239.192.100.3:15003?pkt_size=1316&localaddr=127.0.0.1"}));
}

TEST(NdiOutputPieces, FrameSizes) {
  // UYVY carries two bytes a pixel: 1920 × 1080 × 2 = 4,147,200 and 1280 × 720 × 2 = 1,843,200.
  EXPECT_EQ(ndi_output_frame_bytes(1920, 1080).value(), 4'147'200u);
  EXPECT_EQ(ndi_output_frame_bytes(1280, 720).value(), 1'843'200u);
  struct Bad {
    std::uint32_t w, h;
    const char* text;
  };
  // Each bad size must fail with exactly this text; 65536 × 65536 × 2 would be 2^33 bytes.
  for (const Bad& b : {Bad{0, 720, "failed to build NDI video frame: the frame size 0x720 is empty"},
                       Bad{1280, 0, "failed to build NDI video frame: the frame size 1280x0 is empty"},
                       Bad{1279, 720, "failed to build NDI video frame: a UYVY frame needs an even width, not 1279"},
                       Bad{65536, 65536, "failed to build NDI video frame: a frame of 65536x65536 is too large"}}) {
    const auto r = ndi_output_frame_bytes(b.w, b.h);
    ASSERT_FALSE(r) << b.w << "x" << b.h;
    EXPECT_EQ(r.error(), b.text);
  }
}

TEST(NdiOutputPieces, CommandLine) {
  // Video goes to the first port scaled to the station's size at 30 frames a second; "0:a?" maps
  // audio only if the feed has it, and with no audio port the whole audio output is left off.
  EXPECT_EQ(ndi_output_args(MulticastGroup::site(2), 1280, 720, 40001, 40002),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                      "udp://239.192.100.2:15002?localaddr=127.0.0.1", "-map", "0:v", "-f", "rawvideo",
                                      "-pix_fmt", "uyvy422", "-vf", "scale=1280:720", "-r", "30",
                                      "tcp://127.0.0.1:40001", "-map", "0:a?", "-ar", "48000", "-ac", "2", "-f",
                                      "f32le", "tcp://127.0.0.1:40002"}));
  // A feed without audio: the video output alone.
  EXPECT_EQ(ndi_output_args(MulticastGroup::slate(), 64, 36, 40001, std::nullopt),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                      "udp://239.192.254.1:19999?localaddr=127.0.0.1", "-map", "0:v", "-f", "rawvideo",
                                      "-pix_fmt", "uyvy422", "-vf", "scale=64:36", "-r", "30",
                                      "tcp://127.0.0.1:40001"}));
}

}  // namespace
}  // namespace vantorelle
