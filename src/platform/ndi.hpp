#pragma once
// Our own layer over an NDI runtime: finding sources on the network,
// receiving a source's video and audio, and sending video and audio as a
// source of our own. The gateway only ever talks to these interfaces; which
// runtime stands behind them is chosen once, through ndi_platform().
//
// Start-up installs the NDI runtime library where one is installed
// (platform/ndi_runtime_library.hpp); without one the default platform
// refuses to initialise, so discovery is off and every NDI relay fails with a
// clear text. Tests install the in-process simulated network instead.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace vantorelle {

// A source as the finder reports it. The whole record is handed back to the
// runtime unchanged to connect a receiver to it.
struct NdiSource {
  std::string name;                    // compared byte for byte
  std::optional<std::string> address;  // the runtime's address text, if it gives one

  bool operator==(const NdiSource&) const = default;
};

// The pixel layouts a runtime can deliver.
enum class NdiFourCC { UYVY, UYVA, P216, PA16, YV12, I420, NV12, BGRA, BGRX, RGBA, RGBX };

// "UYVY", "BGRA", ...
std::string_view fourcc_name(NdiFourCC code);

// Bytes of one tightly packed frame of this layout (what a sender with
// line stride = natural stride needs, and what the simulator produces).
std::size_t ndi_frame_bytes(NdiFourCC code, std::uint32_t width, std::uint32_t height);
// The natural line stride in bytes of the first plane.
std::uint32_t ndi_line_stride(NdiFourCC code, std::uint32_t width);

// One video frame, owned: a capture copies the runtime's buffer once and
// frees it before returning.
struct NdiVideoFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  NdiFourCC fourcc = NdiFourCC::UYVY;
  std::int32_t frame_rate_n = 30;
  std::int32_t frame_rate_d = 1;
  float picture_aspect_ratio = 16.0f / 9.0f;
  bool progressive = true;
  std::uint32_t line_stride_bytes = 0;
  std::vector<std::uint8_t> data;
};

// The same description over bytes the caller owns, for sending without a copy.
struct NdiVideoFrameView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  NdiFourCC fourcc = NdiFourCC::UYVY;
  std::int32_t frame_rate_n = 30;
  std::int32_t frame_rate_d = 1;
  float picture_aspect_ratio = 16.0f / 9.0f;
  bool progressive = true;
  std::uint32_t line_stride_bytes = 0;
  std::span<const std::uint8_t> data;
};

// Planar 32-bit float audio: channel c's samples begin c * channel_stride_bytes
// into data. Each sample is a little-endian IEEE float.
struct NdiAudioFrame {
  std::int32_t sample_rate = 0;
  std::int32_t channels = 0;
  std::int32_t samples = 0;  // per channel
  std::int32_t channel_stride_bytes = 0;
  std::vector<std::uint8_t> data;
};

struct NdiAudioFrameView {
  std::int32_t sample_rate = 0;
  std::int32_t channels = 0;
  std::int32_t samples = 0;
  std::int32_t channel_stride_bytes = 0;
  std::span<const std::uint8_t> data;
};

// Why a runtime refuses to send a frame, or none when the frame is well formed.
// Every runtime applies these same checks so that the simulator refuses
// exactly what a real one would.
std::optional<std::string> ndi_video_frame_problem(const NdiVideoFrameView& frame);
std::optional<std::string> ndi_audio_frame_problem(const NdiAudioFrameView& frame);

NdiVideoFrameView view_of(const NdiVideoFrame& frame);
NdiAudioFrameView view_of(const NdiAudioFrame& frame);

// A capture yields a frame, nothing within the time-out, or the runtime's error.
template <class Frame>
using NdiCapture = Expected<std::optional<Frame>, std::string>;

class NdiFinder {
 public:
  virtual ~NdiFinder() = default;
  // The sources found so far, in the runtime's order. Returns at once; it
  // never waits for new sources. An error means the list could not be read.
  virtual Expected<std::vector<NdiSource>, std::string> current_sources() = 0;
};

class NdiReceiver {
 public:
  virtual ~NdiReceiver() = default;
  // Each call blocks for up to its time-out: run it on the blocking pool.
  // A time-out of zero only takes a frame that is already waiting.
  virtual NdiCapture<NdiVideoFrame> capture_video(std::chrono::milliseconds timeout) = 0;
  virtual NdiCapture<NdiAudioFrame> capture_audio(std::chrono::milliseconds timeout) = 0;
};

class NdiSender {
 public:
  virtual ~NdiSender() = default;
  // Synchronous. With clocking on, a send waits as needed to pace frames at
  // the frame's rate (video) or the audio's real time (audio). An error is
  // the runtime refusing the frame; nothing was sent.
  virtual Expected<void, std::string> send_video(const NdiVideoFrameView& frame) = 0;
  virtual Expected<void, std::string> send_audio(const NdiAudioFrameView& frame) = 0;
};

struct NdiFinderSettings {
  bool show_local_sources = true;
  std::optional<std::string> groups;     // none: the default groups
  std::optional<std::string> extra_ips;  // none: no extra addresses
};

// UYVY for frames without alpha, BGRA for frames with alpha.
enum class NdiColorFormat { UyvyBgra };
enum class NdiBandwidth { Highest };

struct NdiReceiverSettings {
  NdiSource source;
  NdiColorFormat color_format = NdiColorFormat::UyvyBgra;
  NdiBandwidth bandwidth = NdiBandwidth::Highest;
  bool allow_video_fields = true;
  std::optional<std::string> name;  // none: the runtime picks one
};

struct NdiSenderSettings {
  std::string name;
  std::optional<std::string> groups;
  bool clock_video = true;
  bool clock_audio = true;
};

// A live handle on the initialised runtime. The runtime stays initialised
// while any handle exists, and every finder, receiver and sender holds one,
// so none of them can outlive it.
class NdiRuntime {
 public:
  virtual ~NdiRuntime() = default;
  virtual Expected<std::unique_ptr<NdiFinder>, std::string> create_finder(const NdiFinderSettings& settings) = 0;
  virtual Expected<std::unique_ptr<NdiReceiver>, std::string> create_receiver(
      const NdiReceiverSettings& settings) = 0;
  virtual Expected<std::unique_ptr<NdiSender>, std::string> create_sender(const NdiSenderSettings& settings) = 0;
};

// An NDI runtime library. Thread-safe.
class NdiPlatform {
 public:
  virtual ~NdiPlatform() = default;
  // A handle on the runtime: initialised when no handle exists yet, shut
  // down when the last handle is released. The error is the runtime's text.
  virtual Expected<std::shared_ptr<NdiRuntime>, std::string> acquire_runtime() = 0;
};

// The platform without an NDI runtime. Initialising always fails with
// unavailable_ndi_runtime_text.
inline constexpr std::string_view unavailable_ndi_runtime_text =
    "no NDI runtime is installed on this system (libndi.so.6 was not found)";
std::shared_ptr<NdiPlatform> make_unavailable_ndi_platform();

// The platform every NDI user takes unless handed one explicitly: the
// unavailable one until something else is installed.
std::shared_ptr<NdiPlatform> ndi_platform();
// Installs a platform for the whole process (tests install the simulator);
// nullptr restores the default. Users that already hold a handle keep it.
void install_ndi_platform(std::shared_ptr<NdiPlatform> platform);

}  // namespace vantorelle
