/*
 * Simulates an NDI network inside the process, with all state in one SimNetworkState guarded by a
 * single mutex and condition variable: the listed sources, the sender records, the failure texts
 * and the counters. SimulatedNdiNetwork hands out at most one live SimRuntime at a time, and it
 * creates finders, receivers and senders that share that state and keep the runtime alive.
 * Receivers look their source up by name on every capture. They either make frames at the source's
 * pace or read the sequence-numbered frames a sender pushed into its own listed source. Every
 * change notifies the condition variable so blocked captures and waits check again.
 */
#include "platform/ndi_simulated.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "common/thread_annotations.hpp"

namespace vantorelle {

using Clock = std::chrono::steady_clock;

namespace detail {

// A sender-pushed frame tagged with the source's sequence number, which starts at 1; a receiver
// takes only frames whose number is above the last one it saw.
template <class Frame>
struct Pushed {
  std::uint64_t seq;
  std::shared_ptr<const Frame> frame;
};

// One source, made by add_source or by create_sender; its fields are read and written only with
// the network mutex held.
struct SimSource {
  std::string name;
  std::optional<std::string> address;
  bool listed = true;
  bool paused = false;
  bool audio_muted = false;
  std::optional<std::string> capture_error;
  // Bumped whenever the source starts delivering afresh, so receivers restart
  // their pacing instead of bursting out the frames they "missed".
  std::uint64_t epoch = 0;
  // Counts video frames returned by any receiver's capture_video, made or relayed alike.
  std::uint64_t video_delivered = 0;

  // A source of our own making produces frames; a sender's source relays
  // what the sender sends.
  bool from_sender = false;
  SimulatedVideoFormat video;
  std::optional<SimulatedAudioFormat> audio;
  // Filled only for sender sources, trimmed to the newest pushed_video_kept or pushed_audio_kept
  // frames.
  std::deque<Pushed<NdiVideoFrame>> pushed_video;
  std::deque<Pushed<NdiAudioFrame>> pushed_audio;
  // Number of the newest pushed frame, 0 before any; a receiver copies it when it binds so it
  // skips what was sent earlier.
  std::uint64_t last_video_seq = 0;
  std::uint64_t last_audio_seq = 0;
};

// Stays in the network's sender list after its sender is destroyed, so tests can still read what
// was sent.
struct SenderRecord {
  NdiSenderSettings settings;
  bool destroyed = false;
  std::uint64_t video_sent = 0;
  std::uint64_t audio_sent = 0;
  std::deque<std::shared_ptr<const NdiVideoFrame>> recent_video;
  std::deque<std::shared_ptr<const NdiAudioFrame>> recent_audio;
};

struct SimNetworkState {
  // Also held for the sources and sender records listed here.
  mutable Mutex m;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<SimSource>> sources VANTORELLE_GUARDED_BY(m);  // listed ones, in order
  // When set, the matching step fails with this text; each step checks it on every call.
  std::optional<std::string> fail_init VANTORELLE_GUARDED_BY(m);
  std::optional<std::string> fail_finder VANTORELLE_GUARDED_BY(m);
  std::optional<std::string> fail_listing VANTORELLE_GUARDED_BY(m);
  std::optional<std::string> fail_receiver VANTORELLE_GUARDED_BY(m);
  std::optional<std::string> fail_sender VANTORELLE_GUARDED_BY(m);
  bool honour_clocking VANTORELLE_GUARDED_BY(m) = true;
  int init_calls VANTORELLE_GUARDED_BY(m) = 0;
  bool initialized VANTORELLE_GUARDED_BY(m) = false;
  int receivers VANTORELLE_GUARDED_BY(m) = 0;
  // Lets acquire_runtime hand back the runtime still alive and lets the runtime's destructor see
  // whether it was replaced.
  std::weak_ptr<NdiRuntime> runtime VANTORELLE_GUARDED_BY(m);
  std::vector<std::shared_ptr<SenderRecord>> senders VANTORELLE_GUARDED_BY(m);

  // Linear scan in listing order, so with duplicate names the earliest listed source wins; nullptr
  // when none is listed.
  std::shared_ptr<SimSource> find(const std::string& name) const VANTORELLE_REQUIRES(m) {
    for (const auto& s : sources) {
      if (s->name == name) return s;
    }
    return nullptr;
  }
  // Erases by pointer, not by name; a receiver already bound keeps the object alive, but find no
  // longer returns it, so its captures time out.
  void unlist(const std::shared_ptr<SimSource>& source) VANTORELLE_REQUIRES(m) {
    source->listed = false;
    std::erase(sources, source);
  }
};

}  // namespace detail

using detail::SimNetworkState;
using detail::SimSource;

namespace {

// A sender's source keeps this many recent frames for receivers that lag behind.
constexpr std::size_t pushed_video_kept = 4;
constexpr std::size_t pushed_audio_kept = 32;

// Non-positive parts fall back to 30/1; for 30000/1001 this gives 1e9*1001/30000, about 33,366,666
// ns after integer division.
Clock::duration frame_period(std::int32_t rate_n, std::int32_t rate_d) {
  const std::int64_t n = rate_n > 0 ? rate_n : 30;
  const std::int64_t d = rate_d > 0 ? rate_d : 1;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000LL * d / n));
}

// For 1600 samples at 48000 Hz this is 1e9*1600/48000, about 33,333,333 ns; non-positive values
// fall back to 48000 Hz and 1 sample.
Clock::duration audio_period(const SimulatedAudioFormat& a) {
  const std::int64_t rate = a.sample_rate > 0 ? a.sample_rate : 48000;
  const std::int64_t samples = a.samples_per_frame > 0 ? a.samples_per_frame : 1;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000LL * samples / rate));
}

// Writes the IEEE bit pattern lowest byte first, whatever the host's byte order.
void put_le_float(std::uint8_t* out, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  out[0] = static_cast<std::uint8_t>(bits);
  out[1] = static_cast<std::uint8_t>(bits >> 8);
  out[2] = static_cast<std::uint8_t>(bits >> 16);
  out[3] = static_cast<std::uint8_t>(bits >> 24);
}

// Fills every byte with the low byte of index, so frame 257 is all 1s.
NdiVideoFrame make_video(const SimulatedVideoFormat& f, std::uint64_t index) {
  NdiVideoFrame frame;
  frame.width = f.width;
  frame.height = f.height;
  frame.fourcc = f.fourcc;
  frame.frame_rate_n = f.frame_rate_n;
  frame.frame_rate_d = f.frame_rate_d;
  frame.line_stride_bytes = ndi_line_stride(f.fourcc, f.width);
  frame.data.assign(ndi_frame_bytes(f.fourcc, f.width, f.height), static_cast<std::uint8_t>(index & 0xff));
  return frame;
}

// Planar layout: channel c fills bytes c*samples*4 up to (c+1)*samples*4. With 2 channels and 1600
// samples that is 12800 bytes, and sample 800 of channel 1 sits at (1600+800)*4 = 9600 with value
// 1.5. Negative counts give empty data, but the stride still uses the unclamped count.
NdiAudioFrame make_audio(const SimulatedAudioFormat& a) {
  NdiAudioFrame frame;
  frame.sample_rate = a.sample_rate;
  frame.channels = a.channels;
  frame.samples = a.samples_per_frame;
  frame.channel_stride_bytes = a.samples_per_frame * 4;
  const std::int32_t channels = std::max(a.channels, 0);
  const std::int32_t samples = std::max(a.samples_per_frame, 0);
  frame.data.resize(static_cast<std::size_t>(channels) * static_cast<std::size_t>(samples) * 4);
  for (std::int32_t c = 0; c < channels; ++c) {
    for (std::int32_t s = 0; s < samples; ++s) {
      put_le_float(frame.data.data() + (static_cast<std::size_t>(c) * samples + s) * 4,
                   simulated_audio_sample(c, s, samples));
    }
  }
  return frame;
}

// Copies each shared frame by value so a log does not share frames with the network.
template <class Frame>
std::vector<Frame> materialise(const std::deque<std::shared_ptr<const Frame>>& frames) {
  std::vector<Frame> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back(*f);
  return out;
}

// Called only with the network mutex held, from senders() and sender().
SimulatedSenderLog log_of(const detail::SenderRecord& r) {
  return SimulatedSenderLog{r.settings,    r.destroyed, r.video_sent, r.audio_sent, materialise(r.recent_video),
                            materialise(r.recent_audio)};
}

class SimRuntime;

class SimFinder final : public NdiFinder {
 public:
  SimFinder(std::shared_ptr<NdiRuntime> runtime, std::shared_ptr<SimNetworkState> net)
      : runtime_(std::move(runtime)), net_(std::move(net)) {}

  // A set listing failure takes precedence over the listing; sources come out in their listing
  // order.
  Expected<std::vector<NdiSource>, std::string> current_sources() override {
    LockGuard lock(net_->m);
    if (net_->fail_listing) return unexpected(*net_->fail_listing);
    std::vector<NdiSource> out;
    out.reserve(net_->sources.size());
    for (const auto& s : net_->sources) out.push_back(NdiSource{s->name, s->address});
    return out;
  }

 private:
  std::shared_ptr<NdiRuntime> runtime_;
  std::shared_ptr<SimNetworkState> net_;
};

class SimReceiver final : public NdiReceiver {
 public:
  // Binding here fixes the starting sequence numbers, so frames pushed between construction and
  // the first capture are still delivered.
  SimReceiver(std::shared_ptr<NdiRuntime> runtime, std::shared_ptr<SimNetworkState> net, NdiReceiverSettings settings)
      : runtime_(std::move(runtime)), net_(std::move(net)), settings_(std::move(settings)) {
    LockGuard lock(net_->m);
    ++net_->receivers;
    bind(Clock::now());  // connects now if the source is on the network
  }
  ~SimReceiver() override {
    LockGuard lock(net_->m);
    --net_->receivers;
  }

  // Binds again on every pass, so a source that returns or resumes restarts pacing. A capture
  // error is reported before the pause check, so it also reaches paused sources. For a sender
  // source, wake stays at the deadline and a new frame is noticed through the notify from
  // send_video.
  NdiCapture<NdiVideoFrame> capture_video(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    UniqueLock lock(net_->m);
    for (;;) {
      const auto now = Clock::now();
      auto wake = deadline;
      auto source = bind(now);
      if (source && source->capture_error) return unexpected(*source->capture_error);
      if (source && !source->paused) {
        if (source->from_sender) {
          // Returns the oldest kept frame not yet seen; a receiver more than pushed_video_kept
          // frames behind loses the older ones.
          for (const auto& p : source->pushed_video) {
            if (p.seq > last_video_seq_) {
              last_video_seq_ = p.seq;
              ++source->video_delivered;
              return std::optional<NdiVideoFrame>(*p.frame);
            }
          }
        } else if (now >= next_video_) {
          const auto period = frame_period(source->video.frame_rate_n, source->video.frame_rate_d);
          // Clamping to now limits catching up: after a 100 ms stall at 33 ms per frame, the next
          // slot is now, so one extra frame follows at once instead of three.
          next_video_ = std::max(next_video_ + period, now);
          ++source->video_delivered;
          // video_index_ is per receiver, so each receiver's first frame has byte value 0.
          return std::optional<NdiVideoFrame>(make_video(source->video, video_index_++));
        } else {
          wake = std::min(wake, next_video_);
        }
      }
      // Checked only after trying, so a zero timeout still returns a frame that is due.
      if (now >= deadline) return std::optional<NdiVideoFrame>();
      net_->cv.wait_until(lock.native(), wake);
    }
  }

  // Like capture_video, but it counts no deliveries. A made-up source without audio or with audio
  // muted just waits to the deadline, while a sender source relays audio whatever its mute flag.
  NdiCapture<NdiAudioFrame> capture_audio(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    UniqueLock lock(net_->m);
    for (;;) {
      const auto now = Clock::now();
      auto wake = deadline;
      auto source = bind(now);
      if (source && source->capture_error) return unexpected(*source->capture_error);
      if (source && !source->paused) {
        if (source->from_sender) {
          for (const auto& p : source->pushed_audio) {
            if (p.seq > last_audio_seq_) {
              last_audio_seq_ = p.seq;
              return std::optional<NdiAudioFrame>(*p.frame);
            }
          }
        } else if (source->audio && !source->audio_muted) {
          if (now >= next_audio_) {
            // Same clamp as for video, with the period from the audio frame size and rate.
            next_audio_ = std::max(next_audio_ + audio_period(*source->audio), now);
            return std::optional<NdiAudioFrame>(make_audio(*source->audio));
          }
          wake = std::min(wake, next_audio_);
        }
      }
      if (now >= deadline) return std::optional<NdiAudioFrame>();
      net_->cv.wait_until(lock.native(), wake);
    }
  }

 private:
  // The source this receiver currently reads, found by name as a real
  // receiver reconnects to a source that comes back.
  std::shared_ptr<SimSource> bind(Clock::time_point now) VANTORELLE_REQUIRES(net_->m) {
    // A different object under the same name, such as a recreated sender, or a bumped epoch resets
    // pacing to now, so the first frame after a rebind is due at once.
    auto source = net_->find(settings_.source.name);
    if (source && (source != bound_ || source->epoch != bound_epoch_)) {
      bound_ = source;
      bound_epoch_ = source->epoch;
      next_video_ = now;
      next_audio_ = now;
      // A receiver sees what is sent after it connects, not what came before.
      last_video_seq_ = source->last_video_seq;
      last_audio_seq_ = source->last_audio_seq;
    }
    return source;
  }

  std::shared_ptr<NdiRuntime> runtime_;
  std::shared_ptr<SimNetworkState> net_;
  NdiReceiverSettings settings_;
  // Kept only to notice a change of source or epoch.
  std::shared_ptr<SimSource> bound_;
  std::uint64_t bound_epoch_ = 0;
  // Earliest time the next made-up frame may be returned.
  Clock::time_point next_video_{};
  Clock::time_point next_audio_{};
  std::uint64_t video_index_ = 0;
  std::uint64_t last_video_seq_ = 0;
  std::uint64_t last_audio_seq_ = 0;
};

class SimSender final : public NdiSender {
 public:
  // create_sender has already registered the record and listed the source.
  SimSender(std::shared_ptr<NdiRuntime> runtime, std::shared_ptr<SimNetworkState> net,
            std::shared_ptr<detail::SenderRecord> record, std::shared_ptr<SimSource> source)
      : runtime_(std::move(runtime)), net_(std::move(net)), record_(std::move(record)), source_(std::move(source)) {}

  // Unlisting the source makes receivers on this name time out; the record stays, marked
  // destroyed.
  ~SimSender() override {
    LockGuard lock(net_->m);
    record_->destroyed = true;
    net_->unlist(source_);
    net_->cv.notify_all();
  }

  // Checks the frame, then paces outside the lock, then copies the data once into a frame shared
  // by the log and the pushed queue. The pre-increment numbers the first frame 1.
  Expected<void, std::string> send_video(const NdiVideoFrameView& view) override {
    if (auto problem = ndi_video_frame_problem(view)) return unexpected(std::move(*problem));
    // The period comes from this view's rate, so a rate change takes effect from the next send.
    if (record_->settings.clock_video) pace(next_video_, frame_period(view.frame_rate_n, view.frame_rate_d));
    auto frame = std::make_shared<const NdiVideoFrame>(NdiVideoFrame{
        view.width, view.height, view.fourcc, view.frame_rate_n, view.frame_rate_d, view.picture_aspect_ratio,
        view.progressive, view.line_stride_bytes, std::vector<std::uint8_t>(view.data.begin(), view.data.end())});
    LockGuard lock(net_->m);
    ++record_->video_sent;
    keep(record_->recent_video, frame, SimulatedNdiNetwork::recent_video_kept);
    source_->pushed_video.push_back({++source_->last_video_seq, frame});
    if (source_->pushed_video.size() > pushed_video_kept) source_->pushed_video.pop_front();
    net_->cv.notify_all();
    return {};
  }

  // Pacing depends only on the rate and the samples per frame; the channel count does not change
  // the period.
  Expected<void, std::string> send_audio(const NdiAudioFrameView& view) override {
    if (auto problem = ndi_audio_frame_problem(view)) return unexpected(std::move(*problem));
    if (record_->settings.clock_audio) {
      pace(next_audio_, audio_period(SimulatedAudioFormat{view.sample_rate, view.channels, view.samples}));
    }
    auto frame = std::make_shared<const NdiAudioFrame>(
        NdiAudioFrame{view.sample_rate, view.channels, view.samples, view.channel_stride_bytes,
                      std::vector<std::uint8_t>(view.data.begin(), view.data.end())});
    LockGuard lock(net_->m);
    ++record_->audio_sent;
    keep(record_->recent_audio, frame, SimulatedNdiNetwork::recent_audio_kept);
    source_->pushed_audio.push_back({++source_->last_audio_seq, frame});
    if (source_->pushed_audio.size() > pushed_audio_kept) source_->pushed_audio.pop_front();
    net_->cv.notify_all();
    return {};
  }

 private:
  // Appends and drops the oldest, keeping at most kept frames.
  template <class Frame>
  static void keep(std::deque<std::shared_ptr<const Frame>>& frames, std::shared_ptr<const Frame> frame,
                   std::size_t kept) {
    frames.push_back(std::move(frame));
    if (frames.size() > kept) frames.pop_front();
  }

  // Waits for this stream's next slot, outside the network lock.
  void pace(Clock::time_point& next, Clock::duration period) {
    {
      // Only the flag is read under the lock; the sleep happens outside it, so captures and other
      // sends are not blocked.
      LockGuard lock(net_->m);
      if (!net_->honour_clocking) return;
    }
    const auto now = Clock::now();
    if (next > now) std::this_thread::sleep_until(next);
    // next starts at the clock's epoch, so the first send never sleeps. With 33 ms periods, a send
    // 100 ms late does not sleep and sets next to its time plus 33 ms, without a burst to catch
    // up.
    next = std::max(next, now) + period;
  }

  std::shared_ptr<NdiRuntime> runtime_;
  std::shared_ptr<SimNetworkState> net_;
  std::shared_ptr<detail::SenderRecord> record_;
  std::shared_ptr<SimSource> source_;
  Clock::time_point next_video_{};
  Clock::time_point next_audio_{};
};

// Derives from enable_shared_from_this so finders, receivers and senders can each hold a reference
// that keeps the runtime alive.
class SimRuntime final : public NdiRuntime, public std::enable_shared_from_this<SimRuntime> {
 public:
  explicit SimRuntime(std::shared_ptr<SimNetworkState> net) : net_(std::move(net)) {}

  ~SimRuntime() override {
    LockGuard lock(net_->m);
    // A new handle may already have initialised the runtime again.
    if (net_->runtime.expired()) net_->initialized = false;
  }

  // The finder settings are ignored; only the failure text matters.
  Expected<std::unique_ptr<NdiFinder>, std::string> create_finder(const NdiFinderSettings&) override {
    LockGuard lock(net_->m);
    if (net_->fail_finder) return unexpected(*net_->fail_finder);
    return std::unique_ptr<NdiFinder>(std::make_unique<SimFinder>(shared_from_this(), net_));
  }

  // The lock is released first because the SimReceiver constructor takes it itself.
  Expected<std::unique_ptr<NdiReceiver>, std::string> create_receiver(const NdiReceiverSettings& settings) override {
    {
      LockGuard lock(net_->m);
      if (net_->fail_receiver) return unexpected(*net_->fail_receiver);
    }
    return std::unique_ptr<NdiReceiver>(std::make_unique<SimReceiver>(shared_from_this(), net_, settings));
  }

  // Duplicate names are allowed: find picks the earliest listed source of a name, while
  // sender(name) reports the latest record.
  Expected<std::unique_ptr<NdiSender>, std::string> create_sender(const NdiSenderSettings& settings) override {
    LockGuard lock(net_->m);
    if (net_->fail_sender) return unexpected(*net_->fail_sender);
    auto record = std::make_shared<detail::SenderRecord>();
    record->settings = settings;
    net_->senders.push_back(record);
    auto source = std::make_shared<SimSource>();
    source->name = settings.name;
    source->from_sender = true;
    net_->sources.push_back(source);
    net_->cv.notify_all();
    return std::unique_ptr<NdiSender>(std::make_unique<SimSender>(shared_from_this(), net_, record, source));
  }

 private:
  std::shared_ptr<SimNetworkState> net_;
};

}  // namespace

// Channel 1, sample 800 of 1600 gives 1.5; a non-positive frame size is treated as 1.
float simulated_audio_sample(std::int32_t channel, std::int32_t sample, std::int32_t samples_per_frame) {
  return static_cast<float>(channel) +
         static_cast<float>(sample) / static_cast<float>(samples_per_frame > 0 ? samples_per_frame : 1);
}

SimulatedNdiSource::SimulatedNdiSource(std::shared_ptr<SimNetworkState> net, std::shared_ptr<SimSource> source)
    : net_(std::move(net)), source_(std::move(source)) {}

const std::string& SimulatedNdiSource::name() const { return source_->name; }

// Leaves the epoch alone; captures skip delivery while paused, and resume decides whether
// receivers rebind.
void SimulatedNdiSource::pause() {
  LockGuard lock(net_->m);
  source_->paused = true;
  net_->cv.notify_all();
}

void SimulatedNdiSource::resume() {
  LockGuard lock(net_->m);
  // The epoch is bumped only when the source was paused. Each bound receiver then rebinds: pacing
  // restarts at now, and the sequence jumps past frames pushed during the pause.
  if (source_->paused) ++source_->epoch;
  source_->paused = false;
  net_->cv.notify_all();
}

// Permanent for this source object; adding the name again makes a new source that receivers rebind
// to.
void SimulatedNdiSource::remove() {
  LockGuard lock(net_->m);
  net_->unlist(source_);
  net_->cv.notify_all();
}

void SimulatedNdiSource::mute_audio(bool muted) {
  LockGuard lock(net_->m);
  source_->audio_muted = muted;
  net_->cv.notify_all();
}

// Reported only while the source is listed, because captures find it by name first.
void SimulatedNdiSource::fail_captures(std::optional<std::string> error) {
  LockGuard lock(net_->m);
  source_->capture_error = std::move(error);
  net_->cv.notify_all();
}

std::uint64_t SimulatedNdiSource::video_frames_delivered() const {
  LockGuard lock(net_->m);
  return source_->video_delivered;
}

SimulatedNdiNetwork::SimulatedNdiNetwork(std::shared_ptr<SimNetworkState> state) : state_(std::move(state)) {}

// The constructor is private, so make_shared cannot reach it.
std::shared_ptr<SimulatedNdiNetwork> SimulatedNdiNetwork::create() {
  return std::shared_ptr<SimulatedNdiNetwork>(new SimulatedNdiNetwork(std::make_shared<SimNetworkState>()));
}

// An existing live runtime is returned without checking fail_init or counting a call; only a fresh
// creation counts and marks the runtime initialized.
Expected<std::shared_ptr<NdiRuntime>, std::string> SimulatedNdiNetwork::acquire_runtime() {
  LockGuard lock(state_->m);
  if (auto live = state_->runtime.lock()) return live;
  if (state_->fail_init) return unexpected(*state_->fail_init);
  ++state_->init_calls;
  state_->initialized = true;
  auto runtime = std::make_shared<SimRuntime>(state_);
  state_->runtime = runtime;
  return std::shared_ptr<NdiRuntime>(std::move(runtime));
}

// Built before taking the lock and appended last, with no check for duplicate names.
SimulatedNdiSource SimulatedNdiNetwork::add_source(SimulatedSourceSpec spec) {
  auto source = std::make_shared<SimSource>();
  source->name = std::move(spec.name);
  source->address = std::move(spec.address);
  source->video = spec.video;
  source->audio = spec.audio;
  LockGuard lock(state_->m);
  state_->sources.push_back(source);
  state_->cv.notify_all();
  return SimulatedNdiSource(state_, std::move(source));
}

// Each failure setting is read on the next call of its step; objects already created are not
// affected.
void SimulatedNdiNetwork::fail_initialize(std::optional<std::string> error) {
  LockGuard lock(state_->m);
  state_->fail_init = std::move(error);
}

void SimulatedNdiNetwork::fail_finder_create(std::optional<std::string> error) {
  LockGuard lock(state_->m);
  state_->fail_finder = std::move(error);
}

void SimulatedNdiNetwork::fail_listing(std::optional<std::string> error) {
  LockGuard lock(state_->m);
  state_->fail_listing = std::move(error);
}

void SimulatedNdiNetwork::fail_receiver_create(std::optional<std::string> error) {
  LockGuard lock(state_->m);
  state_->fail_receiver = std::move(error);
}

void SimulatedNdiNetwork::fail_sender_create(std::optional<std::string> error) {
  LockGuard lock(state_->m);
  state_->fail_sender = std::move(error);
}

// Read on every paced send, so a change applies from the next send.
void SimulatedNdiNetwork::honour_sender_clocking(bool on) {
  LockGuard lock(state_->m);
  state_->honour_clocking = on;
}

bool SimulatedNdiNetwork::runtime_initialized() const {
  LockGuard lock(state_->m);
  return state_->initialized;
}

int SimulatedNdiNetwork::initialize_calls() const {
  LockGuard lock(state_->m);
  return state_->init_calls;
}

int SimulatedNdiNetwork::live_receivers() const {
  LockGuard lock(state_->m);
  return state_->receivers;
}

// Includes destroyed senders, in creation order.
std::vector<SimulatedSenderLog> SimulatedNdiNetwork::senders() const {
  LockGuard lock(state_->m);
  std::vector<SimulatedSenderLog> out;
  for (const auto& r : state_->senders) out.push_back(log_of(*r));
  return out;
}

std::optional<SimulatedSenderLog> SimulatedNdiNetwork::sender(const std::string& name) const {
  LockGuard lock(state_->m);
  // Scans backwards so the latest record of that name wins.
  for (auto it = state_->senders.rbegin(); it != state_->senders.rend(); ++it) {
    if ((*it)->settings.name == name) return log_of(**it);
  }
  return std::nullopt;
}

bool SimulatedNdiNetwork::wait_for_sent_video(const std::string& name, std::uint64_t count,
                                              std::chrono::milliseconds timeout) const {
  UniqueLock lock(state_->m);
  // Counts any record of that name, destroyed or older ones included; checked again on each
  // notify, and send_video notifies. Returns false if still unmet at the timeout.
  return state_->cv.wait_for(lock.native(), timeout, [&]() VANTORELLE_REQUIRES(state_->m) {
    for (const auto& r : state_->senders) {
      if (r->settings.name == name && r->video_sent >= count) return true;
    }
    return false;
  });
}

}  // namespace vantorelle
