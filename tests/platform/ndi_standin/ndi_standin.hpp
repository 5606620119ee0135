#pragma once
// A stand-in for the NDI runtime library, built by the tests as libndi.so.6
// with the runtime's C interface (platform/ndi_sdk_abi.hpp), so that the
// loader and everything above it run against a real shared library.
//
// It plays sources and records what its senders are given:
// - Sources come from $VANTORELLE_NDI_STANDIN_SOURCES (read when the runtime
//   is initialised) or from vantorelle_standin_set_sources, as entries
//   "name|FOURCC|WxH|N/D|audio" separated by ';' (audio: 1 or 0). A
//   receiver's video frames have every pixel byte equal to the frame's
//   number (mod 256) and lines padded with 0xEE; audio is 2 channels of 1600
//   samples at 48 kHz, planar, channel c sample s = c + s / 1600, channels
//   padded too.
// - Each sender's latest frames are kept for vantorelle_standin_sent, and,
//   when $VANTORELLE_NDI_STANDIN_RECORD names a file, a line per sender is
//   rewritten there as frames arrive: "{name} video {n} {W}x{H} audio {m} {samples}".

#include <cstdint>

extern "C" {

struct VantorelleStandinSent {
  int senders_created;  // under this name
  int live;             // not destroyed
  bool clock_video;
  bool clock_audio;
  bool groups_given;
  long video_frames;
  int xres, yres;
  std::uint32_t fourcc;
  int rate_n, rate_d;
  float aspect;
  int frame_format;
  std::int64_t timecode;
  int stride;
  std::uint8_t first_byte;
  long audio_frames;
  int sample_rate, channels, samples, channel_stride;
  std::uint32_t audio_fourcc;
  float first_left, first_right;
};

using VantorelleStandinSetSources = void(const char* text);
using VantorelleStandinSentFn = bool(const char* sender_name, VantorelleStandinSent* out);
// Frames captured and not yet freed; instances (finders, receivers,
// senders) not yet destroyed; whether the runtime is initialised.
using VantorelleStandinCount = int();
}
