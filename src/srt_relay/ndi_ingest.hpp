#pragma once
// NDI ingest: a site whose protocol is Ndi is a source on the local NDI
// network, named by the site's ndi_source_name. Its ingest receives the
// source through the NDI runtime and hands raw video (and audio, when the
// source has any) to an FFmpeg child over two loopback TCP connections;
// FFmpeg encodes MPEG-2 video and MP2 audio into MPEG-TS on the site's
// loopback group, from where the feed is routed like any other.
//
// The task (key: the site id) looks the source up by name every 2 s until
// the network shows it, then runs one pipeline: the runtime, a receiver,
// the first video frame (within 5 s) and the first audio frame (within 5 s,
// else the run carries video only), two listeners on 127.0.0.1, FFmpeg, its
// two connections, and the capture loop, which writes each frame as it
// comes. A run ends only by a failure: it is logged as
// "NDI source ingest for {site} failed: {why}", the site is reported
// disconnected, and 2 s later the source is looked up again. A site without
// a source name logs "NDI source ingest for {site}: no NDI source name
// configured" and its task ends.
//
// Every capture blocks in the runtime, so it runs on the blocking pool, in
// slices short enough that an aborted ingest ends at once: its listeners
// and connections closed, FFmpeg killed and reaped, the receiver freed.
//
// Where FFmpeg needs more than a plain recipe:
// - FFmpeg opens its inputs one after the other and, while it does, reads
//   only one of them: video and audio are written by writers of their own,
//   each from a bounded queue that drops its oldest frames when FFmpeg
//   falls behind, so neither connection ever holds up the other. The first
//   video frame is queued before the audio connection is awaited, as FFmpeg
//   reads video before it opens its audio input.
// - An FFmpeg that publishes nothing on the site's group while the source
//   goes on delivering frames is stuck, and the run ends, logged and retried
//   like any other failure. Its start-up and its steady running have limits
//   of their own (RelayTimings), and the reason says which one it missed:
//   nothing within ffmpeg_start_allowance (60 s) of its start, since a
//   loaded machine can take many seconds to start a 1080p encoder ("ffmpeg
//   did not open its video|audio input within {allowance} of its start",
//   "ffmpeg published nothing within {allowance} of its start while the
//   source delivered frames"); nothing for ffmpeg_publish_silence (10 s)
//   once it has published ("ffmpeg stopped publishing: nothing for
//   {silence} while the source delivered frames").
// - A source whose picture or audio format changes mid-stream ends the run
//   (FFmpeg knows only the sizes it was started with), and the next run
//   starts on the new format.
// - Audio follows the video clock: every audio frame that has arrived is
//   taken at each video frame; silence stands in when the source's audio
//   falls more than 250 ms behind its video (FFmpeg would otherwise hold
//   every video frame back waiting for audio), and audio more than 250 ms
//   ahead is dropped.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "platform/ndi.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/ndi_relay_support.hpp"
#include "srt_relay/relay_context.hpp"

namespace vantorelle {

// The first source the network currently shows under this exact name, or
// none. Returns at once (NdiDiscovery::find_source).
using NdiSourceLookup = std::function<std::optional<NdiSource>(std::string_view name)>;

// FFmpeg's name for the pixel layouts the ingest carries: "uyvy422" for
// UYVY, "bgra" for BGRA; none for every other layout.
std::optional<std::string_view> ffmpeg_pixel_format(NdiFourCC fourcc);

// The frame's planar float samples interleaved by channel (sample 0 of every
// channel, then sample 1, ...), 4 little-endian bytes each: channels x
// samples x 4 bytes. None when the frame has no channels or no samples, or
// its data is too short for them.
std::optional<std::vector<std::uint8_t>> interleave_ndi_audio(const NdiAudioFrame& frame);

// What FFmpeg is told of the raw input.
struct NdiIngestFormat {
  std::string pixel_format;  // ffmpeg_pixel_format
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t rate_n = 30;
  std::int32_t rate_d = 1;  // below 1 is written as 1
  struct Audio {
    std::int32_t sample_rate = 48000;
    std::int32_t channels = 2;
  };
  std::optional<Audio> audio;
};

// The arguments (after the program) of the ingest's FFmpeg:
//   -hide_banner -loglevel error -nostdin
//   -f rawvideo -pix_fmt {fmt} -s {W}x{H} -r {N}/{D} -i tcp://127.0.0.1:{video port}
//   [-f f32le -ar {rate} -ac {channels} -i tcp://127.0.0.1:{audio port}]
//   -map 0:v [-map 1:a -c:a mp2] -c:v mpeg2video -f mpegts {site group, pkt_size 1316, localaddr 127.0.0.1}
std::vector<std::string> ndi_ingest_args(const NdiIngestFormat& format, std::uint16_t video_port,
                                         std::uint16_t audio_port, const MulticastGroup& group);

// The body of an Ndi site's named task (key: the site id). Runs until
// aborted, or returns at once when the site has no NDI source name.
boost::asio::awaitable<void> ndi_source_ingest(Source site, RelayContext context, NdiSourceLookup find_source,
                                               NdiRelayLinks links);

}  // namespace vantorelle
