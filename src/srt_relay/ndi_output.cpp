#include "srt_relay/ndi_output.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/as_tuple.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/output.hpp"
#include "srt_relay/relay_waits.hpp"
#include "srt_relay/routing.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::int32_t kFrameRate = 30;
constexpr float kPictureAspect = 16.0f / 9.0f;
constexpr std::int64_t kSamplesPerVideoFrame = kNdiOutputSampleRate / kFrameRate;
// Audio may be sent this far ahead of the video clock...
constexpr std::int64_t kAudioLead = 2 * kNdiOutputAudioSamples;
// ... and an audio debt older than this is forgiven rather than made up in a burst.
constexpr std::int64_t kAudioDebt = kNdiOutputSampleRate / 4;
// The audio held back for sending: a second's worth; older audio is dropped.
constexpr std::size_t kAudioChunksKept = kNdiOutputSampleRate / kNdiOutputAudioSamples;

using Chunk = std::array<std::uint8_t, kNdiOutputAudioChunkBytes>;

// Repeated failures of a station's output go to the log once.
struct FailureLog {
  std::optional<std::string> last;
};

// The audio side of a running output: FFmpeg's audio connection (once it
// is there) and the complete chunks read from it, oldest first.
struct AudioIn {
  tcp::acceptor* listener = nullptr;
  std::optional<tcp::socket> socket;
  std::vector<std::uint8_t> partial;  // the start of the next chunk
  std::deque<Chunk> chunks;
};

// Reads FFmpeg's audio for as long as the output runs, taking the
// connection whenever FFmpeg makes it; never lets FFmpeg wait on it.
asio::awaitable<void> read_audio(AudioIn& in) {
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    if (!in.socket) {
      auto [ec, socket] = co_await in.listener->async_accept(kTuple);
      rethrow_if_aborted(ec);
      if (ec) co_await wait_forever();  // no audio this run
      in.socket.emplace(std::move(socket));
      continue;
    }
    auto [ec, n] = co_await in.socket->async_read_some(asio::buffer(buffer), kTuple);
    rethrow_if_aborted(ec);
    // Audio ends with FFmpeg, which the video side notices.
    if (ec) co_await wait_forever();
    // Partial chunks are kept: a chunk cut short would shift every later
    // sample onto the wrong channel.
    in.partial.insert(in.partial.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    std::size_t used = 0;
    while (in.partial.size() - used >= kNdiOutputAudioChunkBytes) {
      Chunk& chunk = in.chunks.emplace_back();
      std::memcpy(chunk.data(), in.partial.data() + used, chunk.size());
      used += chunk.size();
    }
    in.partial.erase(in.partial.begin(), in.partial.begin() + static_cast<std::ptrdiff_t>(used));
    while (in.chunks.size() > kAudioChunksKept) in.chunks.pop_front();
  }
}

// Reads and sends video frames (with the audio due by then) until FFmpeg
// goes or the runtime refuses a frame.
asio::awaitable<std::string> stream(tcp::socket& video, ChildProcess& child, AudioIn& audio, NdiSender& sender,
                                    std::uint32_t width, std::uint32_t height, std::uint32_t frame_bytes,
                                    asio::thread_pool& pool, const std::function<void()>& on_streaming) {
  std::vector<std::uint8_t> frame(frame_bytes);
  std::uint64_t frames_read = 0;
  std::uint64_t frames_sent = 0;
  std::int64_t audio_taken = 0;
  for (;;) {
    if (auto gone = child_gone(child)) co_return std::move(*gone);
    auto [ec, n] = co_await asio::async_read(video, asio::buffer(frame), kTuple);
    rethrow_if_aborted(ec);
    if (ec) co_return ec.message();
    ++frames_read;

    // The audio due by this frame, on the video's clock.
    const std::int64_t due = static_cast<std::int64_t>(frames_read) * kSamplesPerVideoFrame;
    audio_taken = std::max(audio_taken, due - kAudioDebt);

    // A newer frame already waiting means FFmpeg is ahead of the clock (it
    // buffers the feed while it probes it, and a clocked output would keep
    // that delay for good): the older frame is dropped, with its audio.
    boost::system::error_code available_ec;
    if (video.available(available_ec) >= frame_bytes && !available_ec) {
      while (!audio.chunks.empty() && audio_taken + kNdiOutputAudioSamples <= due) {
        audio.chunks.pop_front();
        audio_taken += kNdiOutputAudioSamples;
      }
      continue;
    }

    std::vector<Chunk> planar;
    while (!audio.chunks.empty() && audio_taken + kNdiOutputAudioSamples <= due + kAudioLead) {
      planar_from_interleaved(audio.chunks.front().data(), planar.emplace_back().data());
      audio.chunks.pop_front();
      audio_taken += kNdiOutputAudioSamples;
    }

    auto send = [s = &sender, data = std::span<const std::uint8_t>(frame), width, height,
                 planar = std::move(planar)](std::stop_token stop) -> std::optional<std::string> {
      NdiVideoFrameView view;
      view.width = width;
      view.height = height;
      view.fourcc = NdiFourCC::UYVY;
      view.frame_rate_n = kFrameRate;
      view.frame_rate_d = 1;
      view.picture_aspect_ratio = kPictureAspect;
      view.progressive = true;
      view.line_stride_bytes = width * 2;
      view.data = data;
      if (auto sent = s->send_video(view); !sent) return sent.error();
      for (const Chunk& chunk : planar) {
        if (stop.stop_requested()) break;
        // A refused audio frame is dropped: audio never ends a run.
        (void)s->send_audio(NdiAudioFrameView{kNdiOutputSampleRate, kNdiOutputChannels, kNdiOutputAudioSamples,
                                              kNdiOutputAudioSamples * 4, chunk});
      }
      return std::nullopt;
    };
    auto refused = co_await run_blocking(pool, std::move(send));
    co_await abort_point();
    if (refused) co_return "failed to build NDI video frame: " + *refused;
    if (++frames_sent == 1 && on_streaming) on_streaming();
  }
}

// One output on one group: returns only with the reason it ended.
asio::awaitable<std::string> ndi_send_pipeline(const Destination& station, const MulticastGroup& group,
                                               const RelayContext& context, const NdiRelayLinks& links,
                                               std::function<void()> on_streaming) {
  using namespace asio::experimental::awaitable_operators;
  asio::thread_pool& pool = *links.blocking_pool;
  const std::uint32_t width = station.ndi_width();
  const std::uint32_t height = station.ndi_height();
  const auto frame_bytes = ndi_output_frame_bytes(width, height);
  if (!frame_bytes) co_return frame_bytes.error();

  auto acquire = [platform = links.ndi()] { return platform->acquire_runtime(); };
  auto runtime = co_await run_blocking(pool, std::move(acquire));
  co_await abort_point();
  if (!runtime) co_return "NDI runtime init failed: " + runtime.error();

  NdiSenderSettings settings;
  settings.name = station.ndi_sender_name();
  settings.clock_video = true;
  settings.clock_audio = true;
  auto create = [rt = *runtime, settings] { return rt->create_sender(settings); };
  auto created = co_await run_blocking(pool, std::move(create));
  co_await abort_point();
  if (!created) co_return "NDI sender create failed: " + created.error();
  const std::unique_ptr<NdiSender> sender = std::move(*created);

  const auto ex = co_await asio::this_coro::executor;
  auto video_listener = bind_loopback_listener(ex);
  if (!video_listener) co_return video_listener.error().message();
  auto audio_listener = bind_loopback_listener(ex);
  if (!audio_listener) co_return audio_listener.error().message();
  const std::uint16_t video_port = video_listener->local_endpoint().port();
  const std::uint16_t audio_port = audio_listener->local_endpoint().port();

  std::string program = resolve_transports_exe(context.data_folder);
  auto spawned =
      spawn_transports(program, context.data_folder, ndi_output_args(group, width, height, video_port, audio_port));
  if (!spawned) co_return ffmpeg_spawn_failed_text(program, spawned.error());
  ChildProcess child = std::move(*spawned);

  auto video_accepted = co_await accept_while_running(*video_listener, child, std::nullopt);
  if (auto* why = std::get_if<std::string>(&video_accepted)) co_return std::move(*why);
  std::optional<tcp::socket> video(std::move(std::get<tcp::socket>(video_accepted)));

  AudioIn audio;
  audio.listener = &*audio_listener;
  auto audio_accepted =
      co_await accept_while_running(*audio_listener, child, links.timings.output_audio_connect_wait);
  if (auto* socket = std::get_if<tcp::socket>(&audio_accepted)) {
    audio.socket.emplace(std::move(*socket));
  } else if (auto* why = std::get_if<std::string>(&audio_accepted)) {
    // FFmpeg refuses an output without streams: gone between its two
    // connections, it found no audio in the feed. Video alone, then.
    auto state = child.try_wait();
    if (!state || !*state) co_return std::move(*why);
    video.reset();
    auto again =
        spawn_transports(program, context.data_folder, ndi_output_args(group, width, height, video_port, std::nullopt));
    if (!again) co_return ffmpeg_spawn_failed_text(program, again.error());
    child = std::move(*again);
    auto accepted = co_await accept_while_running(*video_listener, child, std::nullopt);
    if (auto* failed = std::get_if<std::string>(&accepted)) co_return std::move(*failed);
    video.emplace(std::move(std::get<tcp::socket>(accepted)));
  }
  // Otherwise FFmpeg is late with its audio: the run starts with video, and
  // takes the audio connection whenever it comes.

  auto streaming = stream(*video, child, audio, *sender, width, height, *frame_bytes, pool, on_streaming);
  auto reading = read_audio(audio);
  auto both = race(std::move(streaming) || std::move(reading));
  auto ended = co_await std::move(both);
  co_return std::move(std::get<0>(ended));
}

// The group an Ndi station should show now: its source's, else the group
// its output is on (unrouting keeps the feed), else the slate.
MulticastGroup group_to_show(const std::optional<RoutedFeed>& routed, const std::optional<MulticastGroup>& current) {
  if (routed) return routed->group;
  if (current) return *current;
  return MulticastGroup::slate();
}

MulticastGroup desired_group(const RelayContext& context, const std::string& station_id,
                             const std::optional<MulticastGroup>& current) {
  return group_to_show(station_source_feed(*context.config, station_id), current);
}

// Returns once the station should show something other than `group`.
asio::awaitable<void> until_route_leaves(const RelayContext& context, std::string station_id, MulticastGroup group) {
  for (;;) {
    co_await pause(context.timings.route_check);
    if (desired_group(context, station_id, group) != group) co_return;
  }
}

// After a failed output: the retry delay, cut short by a new route.
asio::awaitable<void> retry_wait(const RelayContext& context, std::string station_id, MulticastGroup failed) {
  for (auto waited = std::chrono::milliseconds(0); waited < context.timings.retry_delay;
       waited += context.timings.route_check) {
    co_await pause(context.timings.route_check);
    if (desired_group(context, station_id, std::nullopt) != failed) co_return;
  }
}

asio::awaitable<void> ndi_output_task(const Destination& station, MulticastGroup group, const RelayContext& context,
                                      const NdiRelayLinks& links, FailureLog& failures) {
  const std::string why =
      co_await ndi_send_pipeline(station, group, context, links, [&failures] { failures.last.reset(); });
  if (failures.last != why) append_log("NDI output for " + station.id + " failed: " + why);
  failures.last = why;
}

}  // namespace

Expected<std::uint32_t, std::string> ndi_output_frame_bytes(std::uint32_t width, std::uint32_t height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width == 0 || height == 0) return unexpected("failed to build NDI video frame: the frame size " + size + " is empty");
  if (width % 2 != 0) {
    return unexpected("failed to build NDI video frame: a UYVY frame needs an even width, not " +
                      std::to_string(width));
  }
  const std::uint64_t bytes = std::uint64_t{width} * height * 2;
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return unexpected("failed to build NDI video frame: a frame of " + size + " is too large");
  }
  return static_cast<std::uint32_t>(bytes);
}

std::vector<std::string> ndi_output_args(const MulticastGroup& group, std::uint32_t width, std::uint32_t height,
                                         std::uint16_t video_port, std::optional<std::uint16_t> audio_port) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  const auto add = [&](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
  add({"-i", fabric_input_url(group), "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "uyvy422", "-vf",
       "scale=" + std::to_string(width) + ":" + std::to_string(height), "-r", std::to_string(kFrameRate),
       "tcp://127.0.0.1:" + std::to_string(video_port)});
  if (audio_port) {
    add({"-map", "0:a?", "-ar", std::to_string(kNdiOutputSampleRate), "-ac", std::to_string(kNdiOutputChannels),
         "-f", "f32le", "tcp://127.0.0.1:" + std::to_string(*audio_port)});
  }
  return args;
}

void planar_from_interleaved(const std::uint8_t* interleaved, std::uint8_t* planar) {
  constexpr std::size_t samples = kNdiOutputAudioSamples;
  for (std::size_t i = 0; i < samples; ++i) {
    std::memcpy(planar + i * 4, interleaved + (2 * i) * 4, 4);
    std::memcpy(planar + (samples + i) * 4, interleaved + (2 * i + 1) * 4, 4);
  }
}

asio::awaitable<void> ndi_output_supervisor(Destination station, RelayContext context, NdiRelayLinks links) {
  using namespace asio::experimental::awaitable_operators;
  FailureLog failures;
  std::optional<MulticastGroup> current;
  // The feed the output shows: the routed one, kept after its route was
  // cleared; none while it shows the slate or nothing runs.
  CarriedFeed carried(context.telemetry.on_air, output_key(station.id));
  FeedSource shown;
  for (;;) {
    const std::optional<RoutedFeed> routed = station_source_feed(*context.config, station.id);
    const MulticastGroup group = group_to_show(routed, current);
    if (routed) {
      shown = routed->feed;
    } else if (!current) {
      shown = FeedSource::none();
    }
    current = group;
    carried.set(shown);
    // The output runs inside this task: whatever ends the supervisor ends it.
    auto output = ndi_output_task(station, group, context, links, failures);
    auto watch = until_route_leaves(context, station.id, group);
    auto first = race(std::move(output) || std::move(watch));
    auto outcome = co_await std::move(first);
    if (outcome.index() == 1) continue;  // another feed: a new output at once
    current.reset();
    carried.set(FeedSource::none());
    co_await retry_wait(context, station.id, group);
  }
}

}  // namespace vantorelle
