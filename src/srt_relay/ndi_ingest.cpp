#include "srt_relay/ndi_ingest.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/as_tuple.hpp"
#include "common/lock_order.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "srt_relay/datagram_pump.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/ingest.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/relay_waits.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using Clock = std::chrono::steady_clock;

// Audio frames taken at most per video frame; more waiting than this is a
// source far ahead of its video, which the pacer drops anyway.
constexpr int kAudioFramesPerStep = 64;

// How much waits for FFmpeg on each connection before the oldest goes: about
// eight 1080p frames (at least two frames of any size), five seconds of audio.
constexpr std::size_t kVideoQueueBytes = 32u << 20;
constexpr std::size_t kVideoQueueFramesKept = 2;
constexpr std::size_t kAudioQueueSeconds = 5;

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

// Bytes waiting for one of FFmpeg's connections, written by a writer of its
// own so that neither connection ever waits for the other: FFmpeg opens and
// reads its inputs one at a time, and a writer stuck on the input FFmpeg is
// not reading must not hold back the one it is. Bounded: when FFmpeg reads
// too slowly the oldest chunks go (whole frames), never the newest.
class WriteQueue {
 public:
  WriteQueue(const asio::any_io_executor& executor, std::size_t max_bytes, std::size_t keep_chunks)
      : signal_(executor, Clock::time_point::max()), max_bytes_(max_bytes), keep_chunks_(keep_chunks) {}

  void push(std::vector<std::uint8_t> chunk) {
    if (chunk.empty()) return;
    bytes_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    while (chunks_.size() > keep_chunks_ && bytes_ > max_bytes_) {
      bytes_ -= chunks_.front().size();
      chunks_.pop_front();
      ++dropped_;
    }
    signal_.cancel();
  }

  // The oldest chunk, once there is one.
  asio::awaitable<std::vector<std::uint8_t>> pop() {
    const auto cancel = co_await asio::this_coro::cancellation_state;
    while (chunks_.empty()) {
      signal_.expires_at(Clock::time_point::max());
      (void)co_await signal_.async_wait(kTuple);
      throw_if_aborted(cancel);
    }
    std::vector<std::uint8_t> chunk = std::move(chunks_.front());
    chunks_.pop_front();
    bytes_ -= chunk.size();
    co_return chunk;
  }

  std::uint64_t dropped() const { return dropped_; }

 private:
  asio::steady_timer signal_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_;
  std::size_t keep_chunks_;
  std::uint64_t dropped_ = 0;
};

// Writes what the queue gets to the connection, until a write fails.
asio::awaitable<std::string> write_queued(tcp::socket& socket, WriteQueue& queue) {
  for (;;) {
    const std::vector<std::uint8_t> chunk = co_await queue.pop();
    if (auto failed = co_await write_all(socket, chunk)) co_return std::move(*failed);
  }
}

// What the branches of one run share; they all run on the run's task.
struct RunState {
  // When FFmpeg was started: its start-up allowance counts from here.
  Clock::time_point started_at = Clock::now();
  // Set once FFmpeg has both its connections.
  bool inputs_open = false;
  // When the source last delivered a video frame.
  Clock::time_point frame_at = started_at;
};

// When FFmpeg last published on the site's group, noted on the datagram
// pump's thread: the run's task is not woken per datagram.
class PublishedAt final : public DatagramSink {
 public:
  void received(std::span<const std::span<const std::byte>>) override VANTORELLE_REQUIRES(lock_order::pump_receiver) {
    at_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void overflowed(std::uint64_t) override VANTORELLE_REQUIRES(lock_order::pump_receiver) {}
  void failed(boost::system::error_code error) override VANTORELLE_REQUIRES(lock_order::pump_receiver) {
    error_ = error;
    failed_.store(true, std::memory_order_release);
  }

  std::optional<Clock::time_point> at() const {
    const auto ticks = at_.load(std::memory_order_relaxed);
    if (ticks == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }
  // Why the group can no longer be read, once it cannot.
  std::optional<boost::system::error_code> failure() const {
    if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
    return error_;
  }

 private:
  std::atomic<Clock::rep> at_{0};
  std::atomic<bool> failed_{false};
  boost::system::error_code error_;
};

// Ends the run when FFmpeg, with frames arriving, publishes nothing: not
// within its start-up allowance (its audio input, when it has one, opened
// included), or not for `silence` once it has published. Either way it is
// stuck, and would otherwise hold the site on air with nothing on it for
// good. The reason says which of the two limits it missed.
asio::awaitable<std::string> watch_publishing(const RunState& state, const PublishedAt& published,
                                              const RelayTimings& timings) {
  const auto allowance = timings.ffmpeg_start_allowance;
  const auto silence = timings.ffmpeg_publish_silence;
  const auto check =
      std::max<std::chrono::milliseconds>(std::min(allowance, silence) / 5, std::chrono::milliseconds(10));
  const std::string frames_arrived = " while the source delivered frames";
  for (;;) {
    co_await pause(check);
    if (const auto error = published.failure()) co_return "reading the site's group failed: " + error->message();
    const auto now = Clock::now();
    if (const auto last = published.at()) {
      if (now - *last >= silence && state.frame_at > *last) {
        co_return "ffmpeg stopped publishing: nothing for " + ms_text(silence) + frames_arrived;
      }
    } else if (now - state.started_at >= allowance && state.frame_at > state.started_at) {
      if (!state.inputs_open) {
        co_return "ffmpeg did not open its audio input within " + ms_text(allowance) + " of its start";
      }
      co_return "ffmpeg published nothing within " + ms_text(allowance) + " of its start" + frames_arrived;
    }
  }
}

// One turn of the capture loop, on the blocking pool: the next video frame
// and then every audio frame already waiting.
struct CaptureStep {
  NdiCapture<NdiVideoFrame> video = std::optional<NdiVideoFrame>();
  std::vector<NdiAudioFrame> audio;
};

// The capture side of a run: the source's frames, as they come, into the
// write queues. Returns with the reason the run ends.
struct CaptureLoop {
  NdiReceiver& receiver;
  const NdiTimings& timings;
  ChildProcess& child;
  const NdiVideoFrame& format;
  const std::optional<NdiAudioFrame>& audio_format;
  WriteQueue& video_queue;
  WriteQueue* audio_queue;  // null: the run carries no audio
  AudioPacer* pacer;
  RunState& state;
  asio::thread_pool& pool;
};

asio::awaitable<std::string> run_captures(const CaptureLoop& run) {
  NdiReceiver* r = &run.receiver;
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t> pending;
  std::uint64_t frames = 1;  // the first one is queued already
  for (;;) {
    if (auto gone = child_gone(run.child)) co_return std::move(*gone);
    auto step = [r, wait = run.timings.video_wait, slice = run.timings.capture_slice,
                 with_audio = run.audio_queue != nullptr](std::stop_token stop) {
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
    CaptureStep got = co_await run_blocking(run.pool, std::move(step));
    co_await abort_point();
    if (!got.video) co_return "video capture failed: " + got.video.error();
    if (!*got.video) co_return "video capture failed: no frame within " + ms_text(run.timings.video_wait);
    const NdiVideoFrame& frame = **got.video;
    // FFmpeg knows only the picture it was started with.
    if (!same_video_format(frame, run.format)) {
      co_return "the source changed its video from " + video_format_text(run.format) + " to " +
          video_format_text(frame);
    }
    run.state.frame_at = Clock::now();
    ++frames;
    const auto pixels = packed_pixels(frame, scratch);
    run.video_queue.push(std::vector<std::uint8_t>(pixels.begin(), pixels.end()));
    if (!run.audio_queue) continue;
    for (const auto& a : got.audio) {
      if (!usable_audio(a)) continue;
      if (a.sample_rate != run.audio_format->sample_rate || a.channels != run.audio_format->channels) {
        co_return "the source changed its audio from " + audio_format_text(*run.audio_format) + " to " +
            audio_format_text(a);
      }
      if (auto bytes = interleave_ndi_audio(a)) pending.insert(pending.end(), bytes->begin(), bytes->end());
    }
    // Audio follows the source's video clock, whatever FFmpeg reads.
    run.pacer->settle(pending, frames);
    run.audio_queue->push(std::move(pending));
    pending.clear();
  }
}

// The audio side of a run: FFmpeg's audio connection (when the run carries
// audio; its wait is bounded by the start-up allowance, see
// watch_publishing), the connected bookkeeping once FFmpeg has all its
// inputs, then the audio writer.
asio::awaitable<std::string> open_audio_then_write(tcp::acceptor& listener, ChildProcess& child, WriteQueue* queue,
                                                   RunState& state, const RelayBookkeeping& book) {
  std::optional<tcp::socket> audio;
  if (queue) {
    auto accepted = co_await accept_while_running(listener, child, std::nullopt);
    if (auto* why = std::get_if<std::string>(&accepted)) co_return std::move(*why);
    audio.emplace(std::move(std::get<tcp::socket>(accepted)));
  }
  state.inputs_open = true;
  book.connected();
  if (!audio) {
    co_await wait_forever();
    co_return std::string();
  }
  co_return co_await write_queued(*audio, *queue);
}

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
  // Watched before FFmpeg starts, so its first datagram is seen.
  const auto published = std::make_shared<PublishedAt>();
  auto group_watch = watch_group(datagram_pump(ex), MulticastGroup::site(site.index), published, next_pump_lane());
  if (!group_watch) co_return group_watch.error().message();

  auto spawned = spawn_transports(program, context.data_folder, args);
  if (!spawned) co_return ffmpeg_spawn_failed_text(program, spawned.error());
  ChildProcess child = std::move(*spawned);
  RunState state;

  const auto allowance = context.timings.ffmpeg_start_allowance;
  auto video_accepted = co_await accept_while_running(*video_listener, child, allowance);
  if (auto* why = std::get_if<std::string>(&video_accepted)) co_return std::move(*why);
  if (std::holds_alternative<AcceptTimedOut>(video_accepted)) {
    co_return "ffmpeg did not open its video input within " + ms_text(allowance) + " of its start";
  }
  tcp::socket video = std::move(std::get<tcp::socket>(video_accepted));

  // FFmpeg reads video before it opens its audio input: the first frame is
  // queued before the audio connection is awaited.
  WriteQueue video_queue(ex, kVideoQueueBytes, kVideoQueueFramesKept);
  std::vector<std::uint8_t> scratch;
  {
    const auto first = packed_pixels(format, scratch);
    video_queue.push(std::vector<std::uint8_t>(first.begin(), first.end()));
  }
  std::optional<WriteQueue> audio_queue;
  std::optional<AudioPacer> pacer;
  if (audio_format) {
    const auto second_of_audio = static_cast<std::size_t>(audio_format->sample_rate) *
                                 static_cast<std::size_t>(audio_format->channels) * 4;
    audio_queue.emplace(ex, second_of_audio * kAudioQueueSeconds, 1);
    pacer.emplace(format.frame_rate_n, format.frame_rate_d, audio_format->sample_rate, audio_format->channels);
    std::vector<std::uint8_t> first = interleave_ndi_audio(*audio_format).value_or(std::vector<std::uint8_t>());
    pacer->settle(first, 1);
    audio_queue->push(std::move(first));
  }

  const CaptureLoop capture{*r, t, child, format, audio_format, video_queue, audio_queue ? &*audio_queue : nullptr,
                            pacer ? &*pacer : nullptr, state, pool};
  auto ended = co_await race(run_captures(capture) || write_queued(video, video_queue) ||
                             open_audio_then_write(*audio_listener, child, audio_queue ? &*audio_queue : nullptr,
                                                   state, book) ||
                             watch_publishing(state, *published, context.timings));
  co_return std::visit([](auto& why) { return std::string(std::move(why)); }, ended);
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
