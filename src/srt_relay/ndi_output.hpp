#pragma once
// NDI output: a station whose protocol is Ndi is an NDI source of our own on
// the local network, named by the station's ndi_output_name (else its id).
// An FFmpeg child decodes the feed routed to the station into raw UYVY
// frames of the station's size (1920x1080 unless set) at 30 per second and
// raw 48 kHz stereo float audio, over two loopback TCP connections; the
// output sends them through an NDI sender: each video frame as it comes,
// paced by the runtime's clock, and audio in frames of 960 samples per
// channel, planar.
//
// The supervisor (key "output_{station}") follows the station's source
// every 250 ms: another feed replaces the output at once; setting the
// source to none keeps the output on the feed it has; a station that has
// nothing routed and runs nothing shows the slate. An output that fails is
// logged as "NDI output for {station} failed: {why}" (a failure that
// repeats word for word is logged once, until an output runs again) and is
// started again 2 s later, or at once when the route changes. Aborting the
// supervisor ends the output with it: sender destroyed, FFmpeg killed and
// reaped, listeners closed, before the task counts as finished.
//
// Where FFmpeg needs more than a plain recipe:
// - A feed without audio gives FFmpeg an audio output with no stream, and
//   FFmpeg refuses to start: when it exits before connecting its audio, it
//   is started again without the audio output.
// - FFmpeg writes audio as fast as it decodes it: the audio connection is
//   read all the time (a reader that fell behind would stall FFmpeg and with
//   it the video), and audio is sent on the video's clock, at most a little
//   ahead of it; audio more than a second ahead is dropped.
// - FFmpeg buffers the feed while it probes it (about 5 s) and then runs
//   ahead of the clock: a frame for which a newer one is already waiting is
//   dropped (with its audio), so the output does not keep that delay.
// - The video output is converted to 30 frames per second ("-r 30"), the
//   rate the frames are sent with: a faster feed would otherwise pile up
//   inside FFmpeg until its input buffer overran.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "config/model.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/ndi_relay_support.hpp"
#include "srt_relay/relay_context.hpp"

namespace vantorelle {

// Audio as the output sends it: 960 stereo sample frames (20 ms at 48 kHz).
inline constexpr std::int32_t kNdiOutputSampleRate = 48000;
inline constexpr std::int32_t kNdiOutputChannels = 2;
inline constexpr std::int32_t kNdiOutputAudioSamples = 960;
inline constexpr std::size_t kNdiOutputAudioChunkBytes = kNdiOutputAudioSamples * kNdiOutputChannels * 4;

// The bytes of one W x H UYVY frame, or why a frame of that size cannot be
// sent ("failed to build NDI video frame: ...").
Expected<std::uint32_t, std::string> ndi_output_frame_bytes(std::uint32_t width, std::uint32_t height);

// The arguments (after the program) of the output's FFmpeg:
//   -hide_banner -loglevel error -nostdin -i udp://{group}?localaddr=127.0.0.1
//   -map 0:v -f rawvideo -pix_fmt uyvy422 -vf scale={W}:{H} -r 30 tcp://127.0.0.1:{video port}
//   [-map 0:a? -ar 48000 -ac 2 -f f32le tcp://127.0.0.1:{audio port}]
std::vector<std::string> ndi_output_args(const MulticastGroup& group, std::uint32_t width, std::uint32_t height,
                                         std::uint16_t video_port, std::optional<std::uint16_t> audio_port);

// 1920 interleaved little-endian floats (left, right, left, ...) to planar:
// the 960 left samples, then the 960 right ones. Both spans hold
// kNdiOutputAudioChunkBytes.
void planar_from_interleaved(const std::uint8_t* interleaved, std::uint8_t* planar);

// The body of an Ndi station's "output_{id}" task, on a copy of the station
// record taken when it starts. Runs until aborted.
boost::asio::awaitable<void> ndi_output_supervisor(Destination station, RelayContext context, NdiRelayLinks links);

}  // namespace vantorelle
