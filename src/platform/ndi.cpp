/*
 * Describes frame layouts for the NDI layer and keeps the process-wide platform. The layout
 * helpers turn a pixel layout and size into a first-plane line stride and a tightly packed frame
 * size. The two frame-problem checks build on those helpers to say in words why a video or audio
 * frame is malformed. view_of wraps an owned frame as a non-owning view over the same bytes, ready
 * for sending. The installed platform sits in a function-local shared pointer guarded by
 * platform_mutex: ndi_platform fills it lazily with the unavailable platform, and
 * install_ndi_platform replaces it.
 */
#include "platform/ndi.hpp"

#include <utility>

#include "common/thread_annotations.hpp"

namespace vantorelle {

// The switch covers every enumerator, so the trailing return only answers a value cast from
// outside the enum's range.
std::string_view fourcc_name(NdiFourCC code) {
  switch (code) {
    case NdiFourCC::UYVY: return "UYVY";
    case NdiFourCC::UYVA: return "UYVA";
    case NdiFourCC::P216: return "P216";
    case NdiFourCC::PA16: return "PA16";
    case NdiFourCC::YV12: return "YV12";
    case NdiFourCC::I420: return "I420";
    case NdiFourCC::NV12: return "NV12";
    case NdiFourCC::BGRA: return "BGRA";
    case NdiFourCC::BGRX: return "BGRX";
    case NdiFourCC::RGBA: return "RGBA";
    case NdiFourCC::RGBX: return "RGBX";
  }
  return "unknown";
}

// Gives the stride of the first plane only: 2 bytes per pixel for the 4:2:2 and 16-bit layouts, 1
// for the 8-bit luma plane of the 4:2:0 layouts, and 4 for the RGB layouts. For width 1920, UYVY
// gives 3840 and NV12 gives 1920.
std::uint32_t ndi_line_stride(NdiFourCC code, std::uint32_t width) {
  switch (code) {
    case NdiFourCC::UYVY:
    case NdiFourCC::UYVA:
    case NdiFourCC::P216:
    case NdiFourCC::PA16: return width * 2;
    case NdiFourCC::YV12:
    case NdiFourCC::I420:
    case NdiFourCC::NV12: return width;
    case NdiFourCC::BGRA:
    case NdiFourCC::BGRX:
    case NdiFourCC::RGBA:
    case NdiFourCC::RGBX: return width * 4;
  }
  // Out-of-range values fall back to 4 bytes a pixel, the widest per-pixel stride here.
  return width * 4;
}

// Widens both sides to size_t before multiplying, so a large frame's product does not wrap at 32
// bits.
std::size_t ndi_frame_bytes(NdiFourCC code, std::uint32_t width, std::uint32_t height) {
  const std::size_t w = width;
  const std::size_t h = height;
  switch (code) {
    case NdiFourCC::UYVY: return w * h * 2;
    case NdiFourCC::UYVA: return w * h * 2 + w * h;  // packed colour, then an alpha plane
    case NdiFourCC::P216: return w * h * 4;          // 16-bit luma plane, 16-bit chroma plane
    case NdiFourCC::PA16: return w * h * 6;          // as P216, then a 16-bit alpha plane
    case NdiFourCC::YV12:
    case NdiFourCC::I420:
    // Adds a full luma plane and two chroma planes of quarter size, each side rounded up; a 3x3
    // frame gives 9 + 2 * (2 * 2) = 17 bytes.
    case NdiFourCC::NV12: return w * h + 2 * (((w + 1) / 2) * ((h + 1) / 2));
    case NdiFourCC::BGRA:
    case NdiFourCC::BGRX:
    case NdiFourCC::RGBA:
    case NdiFourCC::RGBX: return w * h * 4;
  }
  return w * h * 4;
}

// Checks run in order (empty size, a stride too short for one line, then the byte count), and the
// first failure is returned as text.
std::optional<std::string> ndi_video_frame_problem(const NdiVideoFrameView& f) {
  if (f.width == 0 || f.height == 0) {
    return "video frame size " + std::to_string(f.width) + "x" + std::to_string(f.height) + " is empty";
  }
  const std::uint32_t natural = ndi_line_stride(f.fourcc, f.width);
  if (f.line_stride_bytes < natural) {
    return "line stride " + std::to_string(f.line_stride_bytes) + " is shorter than a " +
           std::string(fourcc_name(f.fourcc)) + " line of width " + std::to_string(f.width) + " (" +
           std::to_string(natural) + " bytes)";
  }
  // A wider stride pads only the first plane's lines.
  const std::size_t needed = ndi_frame_bytes(f.fourcc, f.width, f.height) +
                             std::size_t{f.line_stride_bytes - natural} * f.height;
  // Example: UYVY at 4x2 with stride 10 has a natural stride of 8, so it needs 16 packed bytes
  // plus (10 - 8) * 2 = 4 of padding, 20 in all.
  if (f.data.size() < needed) {
    return "video frame holds " + std::to_string(f.data.size()) + " bytes, " + std::to_string(needed) +
           " needed";
  }
  return std::nullopt;
}

// Audio is planar 32-bit float, so one channel needs samples * 4 bytes; the sums run in 64 bits.
std::optional<std::string> ndi_audio_frame_problem(const NdiAudioFrameView& f) {
  if (f.sample_rate <= 0) return "audio sample rate " + std::to_string(f.sample_rate) + " is not positive";
  if (f.channels <= 0 || f.samples <= 0) {
    return "audio frame of " + std::to_string(f.channels) + " channels and " + std::to_string(f.samples) +
           " samples is empty";
  }
  const std::int64_t channel_bytes = std::int64_t{f.samples} * 4;
  if (f.channel_stride_bytes < channel_bytes) {
    return "audio channel stride " + std::to_string(f.channel_stride_bytes) + " is shorter than " +
           std::to_string(f.samples) + " samples";
  }
  // The last channel needs only its own samples, not a full stride: 2 channels of 100 samples at
  // stride 512 need 512 + 400 = 912 bytes.
  const std::int64_t needed = std::int64_t{f.channels - 1} * f.channel_stride_bytes + channel_bytes;
  if (static_cast<std::int64_t>(f.data.size()) < needed) {
    return "audio frame holds " + std::to_string(f.data.size()) + " bytes, " + std::to_string(needed) +
           " needed";
  }
  return std::nullopt;
}

// The span borrows f.data, so the view is usable only while f lives and its vector is not resized.
NdiVideoFrameView view_of(const NdiVideoFrame& f) {
  return NdiVideoFrameView{f.width,       f.height,           f.fourcc,          f.frame_rate_n, f.frame_rate_d,
                           f.picture_aspect_ratio, f.progressive, f.line_stride_bytes, f.data};
}

NdiAudioFrameView view_of(const NdiAudioFrame& f) {
  return NdiAudioFrameView{f.sample_rate, f.channels, f.samples, f.channel_stride_bytes, f.data};
}

namespace {

// Holds no state and refuses every runtime request with the same text, so one instance can be
// shared by all callers.
class UnavailableNdiPlatform final : public NdiPlatform {
 public:
  Expected<std::shared_ptr<NdiRuntime>, std::string> acquire_runtime() override {
    return unexpected(std::string(unavailable_ndi_runtime_text));
  }
};

Mutex platform_mutex;
// A function-local static is built on first use, avoiding static initialisation order; callers
// must hold platform_mutex.
std::shared_ptr<NdiPlatform>& installed_platform() VANTORELLE_REQUIRES(platform_mutex) {
  static std::shared_ptr<NdiPlatform> platform;
  return platform;
}

}  // namespace

std::shared_ptr<NdiPlatform> make_unavailable_ndi_platform() { return std::make_shared<UnavailableNdiPlatform>(); }

// The default is created once and kept in the slot, so later callers share it until another
// platform is installed.
std::shared_ptr<NdiPlatform> ndi_platform() {
  LockGuard lock(platform_mutex);
  auto& platform = installed_platform();
  if (!platform) platform = make_unavailable_ndi_platform();
  return platform;
}

// A null platform empties the slot, and the next ndi_platform call then creates a fresh
// unavailable platform.
void install_ndi_platform(std::shared_ptr<NdiPlatform> platform) {
  LockGuard lock(platform_mutex);
  installed_platform() = std::move(platform);
}

}  // namespace vantorelle
