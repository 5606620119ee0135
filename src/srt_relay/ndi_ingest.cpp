#include "srt_relay/ndi_ingest.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/ingest.hpp"
#include "srt_relay/relay_waits.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Audio frames taken at most per video frame; more waiting than this is a
// source far ahead of its video, which the pacer drops anyway.
constexpr int kAudioFramesPerStep = 64;

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

asio::awaitable<std::optional<std::string>> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  rethrow_if_aborted(ec);
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

std::string video_format_text(const NdiVideoFrame& f) {
  return std::to_string(f.width) + "x" + std::to_string(f.height) + " " + std::string(fourcc_name(f.fourcc));
}

std::string audio_format_text(const NdiAudioFrame& f) {
  return std::to_string(f.channels) + " channels at " + std::to_string(f.sample_rate) + " Hz";
}

bool same_video_format(const NdiVideoFrame& a, const NdiVideoFrame& b) {
  return a.width == b.width && a.height == b.height && a.fourcc == b.fourcc;
}

// The frame's pixels as FFmpeg reads them: lines back to back. A frame whose
// lines carry padding is packed into `scratch`.
std::span<const std::uint8_t> packed_pixels(const NdiVideoFrame& frame, std::vector<std::uint8_t>& scratch) {
  const std::size_t line = ndi_line_stride(frame.fourcc, frame.width);
  const std::size_t bytes = ndi_frame_bytes(frame.fourcc, frame.width, frame.height);
  if (frame.line_stride_bytes == line || frame.line_stride_bytes == 0) {
    return std::span<const std::uint8_t>(frame.data).first(std::min(bytes, frame.data.size()));
  }
  scratch.resize(bytes);
  for (std::size_t y = 0; y < frame.height; ++y) {
    std::memcpy(scratch.data() + y * line, frame.data.data() + y * frame.line_stride_bytes, line);
  }
  return scratch;
}

bool usable_audio(const NdiAudioFrame& f) { return f.sample_rate > 0 && f.channels > 0 && f.samples > 0; }

// Keeps the audio written to FFmpeg on the video's clock: after F video
// frames, F / frame rate seconds of audio are due. Audio that has fallen
// more than a quarter second behind is made up with silence, so that FFmpeg
// never holds the video back waiting for it; audio more than a quarter
// second ahead is dropped.
class AudioPacer {
 public:
  AudioPacer(std::int32_t rate_n, std::int32_t rate_d, std::int32_t sample_rate, std::int32_t channels)
      : rate_n_(rate_n),
        rate_d_(std::max(rate_d, 1)),
        sample_rate_(sample_rate),
        frame_bytes_(static_cast<std::size_t>(channels) * 4),
        tolerance_(sample_rate / 4) {}

  // Settles `pending` (interleaved bytes, whole sample frames) for writing
  // after `video_frames` frames, and counts it as written.
  void settle(std::vector<std::uint8_t>& pending, std::uint64_t video_frames) {
    if (rate_n_ > 0) {
      const std::int64_t due = static_cast<std::int64_t>(video_frames) * sample_rate_ * rate_d_ / rate_n_;
      const std::int64_t have = written_ + static_cast<std::int64_t>(pending.size() / frame_bytes_);
      if (have > due + tolerance_) {
        const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(have - due, pending.size() / frame_bytes_));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(drop * frame_bytes_));
      } else if (have < due - tolerance_) {
        pending.resize(pending.size() + static_cast<std::size_t>(due - have) * frame_bytes_, 0);
      }
    }
    written_ += static_cast<std::int64_t>(pending.size() / frame_bytes_);
  }

 private:
  std::int32_t rate_n_;
  std::int32_t rate_d_;
  std::int64_t sample_rate_;
  std::size_t frame_bytes_;
  std::int64_t tolerance_;
  std::int64_t written_ = 0;
};

// One turn of the capture loop, on the blocking pool: the next video frame
// and then every audio frame already waiting.
struct CaptureStep {
  NdiCapture<NdiVideoFrame> video = std::optional<NdiVideoFrame>();
  std::vector<NdiAudioFrame> audio;
};

// One run: returns only with the reason it ended.
asio::awaitable<std::string> ndi_receive_pipeline(const NdiSource& source, const Source& site,
                                                  const RelayBookkeeping& book, const RelayContext& context,
                                                  const NdiRelayLinks& links) {
  asio::thread_pool& pool = *links.blocking_pool;
  const NdiTimings& t = links.timings;

  auto acquire = [platform = links.ndi()] { return platform->acquire_runtime(); };
  auto runtime = co_await run_blocking(pool, std::move(acquire));
  co_await abort_point();
  if (!runtime) co_return "NDI runtime init failed: " + runtime.error();

  NdiReceiverSettings settings;
  settings.source = source;
  auto create = [rt = *runtime, settings] { return rt->create_receiver(settings); };
  auto created = co_await run_blocking(pool, std::move(create));
  co_await abort_point();
  if (!created) co_return "NDI receiver create failed: " + created.error();
  const std::unique_ptr<NdiReceiver> receiver = std::move(*created);
  NdiReceiver* r = receiver.get();

  auto first_video = [r, wait = t.first_video_wait, slice = t.capture_slice](std::stop_token stop) {
    return capture_video_for(*r, wait, slice, stop);
  };
  auto captured = co_await run_blocking(pool, std::move(first_video));
  co_await abort_point();
  if (!captured) co_return "no video frame: " + captured.error();
  if (!*captured) co_return "no video frame: none arrived within " + ms_text(t.first_video_wait);
  const NdiVideoFrame format = std::move(**captured);

  const auto pixel_format = ffmpeg_pixel_format(format.fourcc);
  if (!pixel_format) co_return "unsupported NDI pixel format: " + std::string(fourcc_name(format.fourcc));

  auto first_audio = [r, wait = t.first_audio_wait, slice = t.capture_slice](std::stop_token stop) {
    return capture_audio_for(*r, wait, slice, stop);
  };
  auto audio_captured = co_await run_blocking(pool, std::move(first_audio));
  co_await abort_point();
  if (!audio_captured) co_return "audio capture failed: " + audio_captured.error();
  // A frame with no samples says nothing of the source's audio format.
  std::optional<NdiAudioFrame> audio_format;
  if (*audio_captured && usable_audio(**audio_captured)) audio_format = std::move(**audio_captured);

  const auto ex = co_await asio::this_coro::executor;
  auto video_listener = bind_loopback_listener(ex);
  if (!video_listener) co_return video_listener.error().message();
  auto audio_listener = bind_loopback_listener(ex);
  if (!audio_listener) co_return audio_listener.error().message();

  NdiIngestFormat input;
  input.pixel_format = std::string(*pixel_format);
  input.width = format.width;
  input.height = format.height;
  input.rate_n = format.frame_rate_n;
  input.rate_d = format.frame_rate_d;
  if (audio_format) input.audio = NdiIngestFormat::Audio{audio_format->sample_rate, audio_format->channels};
  std::string program = resolve_transports_exe(context.data_folder);
  const auto args = ndi_ingest_args(input, video_listener->local_endpoint().port(),
                                    audio_listener->local_endpoint().port(), MulticastGroup::site(site.index));
  auto spawned = spawn_transports(program, context.data_folder, args);
  if (!spawned) co_return ffmpeg_spawn_failed_text(program, spawned.error());
  ChildProcess child = std::move(*spawned);

  auto video_accepted = co_await accept_while_running(*video_listener, child, std::nullopt);
  if (auto* why = std::get_if<std::string>(&video_accepted)) co_return std::move(*why);
  tcp::socket video = std::move(std::get<tcp::socket>(video_accepted));

  // FFmpeg reads a video frame before it opens its audio input: the first
  // frame goes out before the audio connection is awaited.
  std::vector<std::uint8_t> scratch;
  if (auto failed = co_await write_all(video, packed_pixels(format, scratch))) co_return std::move(*failed);
  std::uint64_t frames_written = 1;

  std::optional<tcp::socket> audio;
  if (audio_format) {
    auto audio_accepted = co_await accept_while_running(*audio_listener, child, t.ingest_audio_connect_wait);
    if (auto* why = std::get_if<std::string>(&audio_accepted)) co_return std::move(*why);
    if (std::holds_alternative<AcceptTimedOut>(audio_accepted)) {
      co_return "ffmpeg did not open its audio input within " + ms_text(t.ingest_audio_connect_wait);
    }
    audio.emplace(std::move(std::get<tcp::socket>(audio_accepted)));
  }

  book.connected();

  std::optional<AudioPacer> pacer;
  std::vector<std::uint8_t> pending;
  if (audio_format) {
    pacer.emplace(format.frame_rate_n, format.frame_rate_d, audio_format->sample_rate, audio_format->channels);
    if (auto bytes = interleave_ndi_audio(*audio_format)) pending = std::move(*bytes);
  }

  std::optional<NdiVideoFrame> next;  // none on the first turn: its frame is out already
  for (;;) {
    if (next) {
      if (auto failed = co_await write_all(video, packed_pixels(*next, scratch))) {
        co_return std::move(*failed);
      }
      ++frames_written;
    }
    if (audio) {
      pacer->settle(pending, frames_written);
      if (!pending.empty()) {
        if (auto failed = co_await write_all(*audio, pending)) co_return std::move(*failed);
        pending.clear();
      }
    }
    if (auto gone = child_gone(child)) co_return std::move(*gone);

    auto step = [r, wait = t.video_wait, slice = t.capture_slice, with_audio = audio.has_value()](std::stop_token stop) {
      CaptureStep out;
      out.video = capture_video_for(*r, wait, slice, stop);
      if (with_audio && out.video && *out.video) {
        for (int i = 0; i < kAudioFramesPerStep && !stop.stop_requested(); ++i) {
          auto a = r->capture_audio(std::chrono::milliseconds(0));
          // A later audio error is no reason to end the run: that audio is lost.
          if (!a || !*a) break;
          out.audio.push_back(std::move(**a));
        }
      }
      return out;
    };
    CaptureStep got = co_await run_blocking(pool, std::move(step));
    co_await abort_point();
    if (!got.video) co_return "video capture failed: " + got.video.error();
    if (!*got.video) co_return "video capture failed: no frame within " + ms_text(t.video_wait);
    next = std::move(**got.video);
    // FFmpeg knows only the picture it was started with.
    if (!same_video_format(*next, format)) {
      co_return "the source changed its video from " + video_format_text(format) + " to " + video_format_text(*next);
    }
    for (const auto& frame : got.audio) {
      if (!usable_audio(frame)) continue;
      if (frame.sample_rate != audio_format->sample_rate || frame.channels != audio_format->channels) {
        co_return "the source changed its audio from " + audio_format_text(*audio_format) + " to " +
            audio_format_text(frame);
      }
      if (auto bytes = interleave_ndi_audio(frame)) pending.insert(pending.end(), bytes->begin(), bytes->end());
    }
  }
}

}  // namespace

std::optional<std::string_view> ffmpeg_pixel_format(NdiFourCC fourcc) {
  switch (fourcc) {
    case NdiFourCC::UYVY: return "uyvy422";
    case NdiFourCC::BGRA: return "bgra";
    default: return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> interleave_ndi_audio(const NdiAudioFrame& frame) {
  if (frame.channels <= 0 || frame.samples <= 0) return std::nullopt;
  const auto channels = static_cast<std::size_t>(frame.channels);
  const auto samples = static_cast<std::size_t>(frame.samples);
  if (frame.channel_stride_bytes < 0) return std::nullopt;
  const auto stride = static_cast<std::size_t>(frame.channel_stride_bytes);
  if (stride < samples * 4 || frame.data.size() < (channels - 1) * stride + samples * 4) return std::nullopt;
  std::vector<std::uint8_t> out(channels * samples * 4);
  std::uint8_t* dst = out.data();
  for (std::size_t i = 0; i < samples; ++i) {
    for (std::size_t c = 0; c < channels; ++c) {
      // Our platform layer hands samples over as little-endian bytes already.
      std::memcpy(dst, frame.data.data() + c * stride + i * 4, 4);
      dst += 4;
    }
  }
  return out;
}

std::vector<std::string> ndi_ingest_args(const NdiIngestFormat& format, std::uint16_t video_port,
                                         std::uint16_t audio_port, const MulticastGroup& group) {
  std::vector<std::string> args = relay_ffmpeg_prefix();
  const auto add = [&](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
  add({"-f", "rawvideo", "-pix_fmt", format.pixel_format, "-s",
       std::to_string(format.width) + "x" + std::to_string(format.height), "-r",
       std::to_string(format.rate_n) + "/" + std::to_string(std::max(format.rate_d, 1)), "-i",
       "tcp://127.0.0.1:" + std::to_string(video_port)});
  if (format.audio) {
    add({"-f", "f32le", "-ar", std::to_string(format.audio->sample_rate), "-ac",
         std::to_string(format.audio->channels), "-i", "tcp://127.0.0.1:" + std::to_string(audio_port)});
  }
  add({"-map", "0:v"});
  if (format.audio) add({"-map", "1:a", "-c:a", "mp2"});
  add({"-c:v", "mpeg2video", "-f", "mpegts", fabric_output_url(group)});
  return args;
}

asio::awaitable<void> ndi_source_ingest(Source site, RelayContext context, NdiSourceLookup find_source,
                                        NdiRelayLinks links) {
  const RelayBookkeeping book = context.bookkeeping(site.id, ingest_label(site.name));
  if (!site.ndi_source_name) {
    append_log("NDI source ingest for " + site.id + ": no NDI source name configured");
    co_return;
  }
  const std::string name = *site.ndi_source_name;
  for (;;) {
    // Not there yet: looked up again, quietly, until the network shows it.
    std::optional<NdiSource> source = find_source ? find_source(name) : std::nullopt;
    if (!source) {
      co_await pause(context.timings.retry_delay);
      continue;
    }
    const std::string why = co_await ndi_receive_pipeline(*source, site, book, context, links);
    append_log("NDI source ingest for " + site.id + " failed: " + why);
    book.disconnected();
    co_await pause(context.timings.retry_delay);
  }
}

}  // namespace vantorelle
