#pragma once
// The NDI runtime library's C interface, as far as the gateway uses it:
// the entry points, records and constants of NDI SDK 6, declared here from
// the runtime's published documentation so that the library can be opened
// at run time without the SDK being present at build time.
//
// Layouts follow the C rules of the x86-64 ABI: every enumeration of the
// interface is a 32-bit value, flags are C++ bools (one byte).

#include <cstddef>
#include <cstdint>

namespace vantorelle::ndi_abi {

// A FourCC packs four characters, the first in the lowest byte.
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}

// Video FourCCs.
inline constexpr std::uint32_t kFourccUYVY = fourcc('U', 'Y', 'V', 'Y');
inline constexpr std::uint32_t kFourccUYVA = fourcc('U', 'Y', 'V', 'A');
inline constexpr std::uint32_t kFourccP216 = fourcc('P', '2', '1', '6');
inline constexpr std::uint32_t kFourccPA16 = fourcc('P', 'A', '1', '6');
inline constexpr std::uint32_t kFourccYV12 = fourcc('Y', 'V', '1', '2');
inline constexpr std::uint32_t kFourccI420 = fourcc('I', '4', '2', '0');
inline constexpr std::uint32_t kFourccNV12 = fourcc('N', 'V', '1', '2');
inline constexpr std::uint32_t kFourccBGRA = fourcc('B', 'G', 'R', 'A');
inline constexpr std::uint32_t kFourccBGRX = fourcc('B', 'G', 'R', 'X');
inline constexpr std::uint32_t kFourccRGBA = fourcc('R', 'G', 'B', 'A');
inline constexpr std::uint32_t kFourccRGBX = fourcc('R', 'G', 'B', 'X');
// Planar 32-bit float audio.
inline constexpr std::uint32_t kFourccFLTP = fourcc('F', 'L', 'T', 'p');

// What a capture returned.
enum FrameType : std::int32_t {
  kFrameNone = 0,
  kFrameVideo = 1,
  kFrameAudio = 2,
  kFrameMetadata = 3,
  kFrameError = 4,
  kFrameStatusChange = 100,
};

// Video frame layouts.
enum FrameFormat : std::int32_t {
  kFrameFormatInterleaved = 0,
  kFrameFormatProgressive = 1,
  kFrameFormatField0 = 2,
  kFrameFormatField1 = 3,
};

// Receiver colour formats and bandwidths.
inline constexpr std::int32_t kRecvColorFormatUyvyBgra = 1;
inline constexpr std::int32_t kRecvBandwidthHighest = 100;

// A timecode the runtime fills in itself.
inline constexpr std::int64_t kSendTimecodeSynthesize = INT64_MAX;

struct Source {
  const char* p_ndi_name;
  const char* p_url_address;  // shares its place with the older p_ip_address
};

struct FindCreate {
  bool show_local_sources;
  const char* p_groups;
  const char* p_extra_ips;
};

struct RecvCreateV3 {
  Source source_to_connect_to;
  std::int32_t color_format;
  std::int32_t bandwidth;
  bool allow_video_fields;
  const char* p_ndi_recv_name;
};

struct SendCreate {
  const char* p_ndi_name;
  const char* p_groups;
  bool clock_video;
  bool clock_audio;
};

struct VideoFrameV2 {
  int xres;
  int yres;
  std::uint32_t FourCC;
  int frame_rate_N;
  int frame_rate_D;
  float picture_aspect_ratio;
  std::int32_t frame_format_type;
  std::int64_t timecode;
  std::uint8_t* p_data;
  int line_stride_in_bytes;  // shares its place with data_size_in_bytes
  const char* p_metadata;
  std::int64_t timestamp;
};

struct AudioFrameV3 {
  int sample_rate;
  int no_channels;
  int no_samples;
  std::int64_t timecode;
  std::uint32_t FourCC;
  std::uint8_t* p_data;
  int channel_stride_in_bytes;  // shares its place with data_size_in_bytes
  const char* p_metadata;
  std::int64_t timestamp;
};

struct MetadataFrame {
  int length;
  std::int64_t timecode;
  char* p_data;
};

static_assert(sizeof(Source) == 16);
static_assert(sizeof(FindCreate) == 24);
static_assert(sizeof(RecvCreateV3) == 40 && offsetof(RecvCreateV3, allow_video_fields) == 24);
static_assert(sizeof(SendCreate) == 24 && offsetof(SendCreate, clock_audio) == 17);
static_assert(sizeof(VideoFrameV2) == 72 && offsetof(VideoFrameV2, timecode) == 32 &&
              offsetof(VideoFrameV2, p_data) == 40 && offsetof(VideoFrameV2, line_stride_in_bytes) == 48);
static_assert(sizeof(AudioFrameV3) == 64 && offsetof(AudioFrameV3, FourCC) == 24 &&
              offsetof(AudioFrameV3, p_data) == 32 && offsetof(AudioFrameV3, channel_stride_in_bytes) == 40);

using FindInstance = void*;
using RecvInstance = void*;
using SendInstance = void*;

// The entry points, by their exported names.
extern "C" {
using InitializeFn = bool();
using DestroyFn = void();
using VersionFn = const char*();
using FindCreateV2Fn = FindInstance(const FindCreate*);
using FindDestroyFn = void(FindInstance);
using FindGetCurrentSourcesFn = const Source*(FindInstance, std::uint32_t* p_no_sources);
using RecvCreateV3Fn = RecvInstance(const RecvCreateV3*);
using RecvDestroyFn = void(RecvInstance);
using RecvCaptureV3Fn = std::int32_t(RecvInstance, VideoFrameV2*, AudioFrameV3*, MetadataFrame*,
                                      std::uint32_t timeout_in_ms);
using RecvFreeVideoV2Fn = void(RecvInstance, const VideoFrameV2*);
using RecvFreeAudioV3Fn = void(RecvInstance, const AudioFrameV3*);
using SendCreateFn = SendInstance(const SendCreate*);
using SendDestroyFn = void(SendInstance);
using SendSendVideoV2Fn = void(SendInstance, const VideoFrameV2*);
using SendSendAudioV3Fn = void(SendInstance, const AudioFrameV3*);
}

}  // namespace vantorelle::ndi_abi
