// The stand-in NDI runtime library (see ndi_standin.hpp).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ndi_sdk_abi.hpp"
#include "platform/ndi_standin/ndi_standin.hpp"

namespace {

namespace abi = vantorelle::ndi_abi;
using Clock = std::chrono::steady_clock;

// Each video line and each audio channel is followed by padding filled with kPaddingByte, so a
// reader that ignores the stride picks up visible 0xEE bytes.
constexpr int kLinePadding = 32;
constexpr std::uint8_t kPaddingByte = 0xEE;
constexpr int kAudioSamples = 1600;
constexpr int kAudioChannels = 2;
constexpr int kAudioRate = 48000;
constexpr int kChannelPadding = 64;

// The defaults are what an entry gets for every field it leaves out, e.g. "Cam" alone plays 64×36
// UYVY at 30/1 with audio.
struct SourcePlay {
  std::string name;
  std::uint32_t fourcc = abi::kFourccUYVY;
  int width = 64;
  int height = 36;
  int rate_n = 30;
  int rate_d = 1;
  bool audio = true;
};

// One per sender name, kept after the senders of that name are destroyed.
struct Sent {
  VantorelleStandinSent summary{};
  std::string groups;
};

// Process-wide state behind one mutex; every exported function takes m before touching any field.
struct State {
  std::mutex m;
  bool sources_set = false;
  std::vector<SourcePlay> sources;
  // Each name is held through a unique_ptr so its c_str() address stays put while the vector
  // grows, because listed keeps raw pointers into these strings.
  std::vector<std::unique_ptr<std::string>> names;  // backing the finder's list
  std::vector<abi::Source> listed;
  int initialized = 0;
  int live_frames = 0;
  int live_instances = 0;
  std::map<std::string, Sent> sent;
};

// A function-local static, built on first use and shared by every instance and thread in the
// process.
State& state() {
  static State s;
  return s;
}

// Anything but four characters gives 0, which matches no known fourcc.
std::uint32_t fourcc_from(const std::string& text) {
  if (text.size() != 4) return 0;
  return abi::fourcc(text[0], text[1], text[2], text[3]);
}

// Splits on ';' into entries and on '|' into fields. Empty entries are skipped, and fields past
// the name are optional and keep SourcePlay's defaults. A size or rate that sscanf cannot read
// leaves the default as well, and only "1" turns audio on. E.g. "Key Fill|BGRA|32x18|25/1|0" plays
// a 32×18 BGRA source at 25/1 without audio.
std::vector<SourcePlay> parse_sources(const std::string& text) {
  std::vector<SourcePlay> out;
  std::stringstream entries(text);
  for (std::string entry; std::getline(entries, entry, ';');) {
    if (entry.empty()) continue;
    std::vector<std::string> f;
    std::stringstream fields(entry);
    for (std::string field; std::getline(fields, field, '|');) f.push_back(field);
    SourcePlay s;
    s.name = f.at(0);
    if (f.size() > 1) s.fourcc = fourcc_from(f[1]);
    if (f.size() > 2) std::sscanf(f[2].c_str(), "%dx%d", &s.width, &s.height);
    if (f.size() > 3) std::sscanf(f[3].c_str(), "%d/%d", &s.rate_n, &s.rate_d);
    if (f.size() > 4) s.audio = f[4] == "1";
    out.push_back(s);
  }
  return out;
}

// With the state locked.
const SourcePlay* find_source(State& st, const std::string& name) {
  // The pointer aims into st.sources, which set_sources replaces, so it is only good while the
  // lock is held; recv_capture copies the entry for that reason.
  for (const auto& s : st.sources) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Four bytes for the four RGB-family fourccs, two for UYVY and for any other value, NV12 included.
int bytes_per_pixel(std::uint32_t fourcc) {
  return fourcc == abi::kFourccBGRA || fourcc == abi::kFourccBGRX || fourcc == abi::kFourccRGBA ||
                 fourcc == abi::kFourccRGBX
             ? 4
             : 2;
}

// Writes to a ".tmp" sibling and renames it over the record, so a reader sees either the old file
// or the whole new one. Nothing is written when the variable is unset or empty. Callers hold the
// lock.
void write_record(State& st) {
  const char* path = std::getenv("VANTORELLE_NDI_STANDIN_RECORD");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(std::string(path) + ".tmp", std::ios::trunc);
  for (const auto& [name, sent] : st.sent) {
    const auto& s = sent.summary;
    out << name << " video " << s.video_frames << " " << s.xres << "x" << s.yres << " audio " << s.audio_frames << " "
        << s.samples << "\n";
  }
  out.close();
  std::rename((std::string(path) + ".tmp").c_str(), path);
}

// Both due times start at creation, so the first capture returns a frame at once.
struct Receiver {
  std::string source_name;
  int frame = 0;
  Clock::time_point next_video = Clock::now();
  Clock::time_point next_audio = Clock::now();
};

struct Sender {
  std::string name;
};

struct Finder {};

}  // namespace

extern "C" {

bool NDIlib_initialize() {
  State& st = state();
  std::lock_guard lock(st.m);
  // The environment is read only if set_sources was never called, so sources set by a test survive
  // a later initialise.
  if (!st.sources_set) {
    if (const char* text = std::getenv("VANTORELLE_NDI_STANDIN_SOURCES")) st.sources = parse_sources(text);
  }
  ++st.initialized;
  return true;
}

void NDIlib_destroy() {
  State& st = state();
  std::lock_guard lock(st.m);
  // initialized counts initialise calls; destroy never takes it below zero.
  if (st.initialized > 0) --st.initialized;
}

const char* NDIlib_version() { return "stand-in for tests"; }

void* NDIlib_find_create_v2(const abi::FindCreate*) {
  State& st = state();
  std::lock_guard lock(st.m);
  ++st.live_instances;
  return new Finder;
}

void NDIlib_find_destroy(void* finder) {
  State& st = state();
  std::lock_guard lock(st.m);
  --st.live_instances;
  delete static_cast<Finder*>(finder);
}

// Rebuilds the list on every call, so the returned array and its names stay valid only until the
// next call. No sources give a null pointer with a count of 0, and every source has the same
// address.
const abi::Source* NDIlib_find_get_current_sources(void*, std::uint32_t* count) {
  State& st = state();
  std::lock_guard lock(st.m);
  st.names.clear();
  st.listed.clear();
  for (const auto& s : st.sources) {
    st.names.push_back(std::make_unique<std::string>(s.name));
    st.listed.push_back(abi::Source{st.names.back()->c_str(), "127.0.0.1:5961"});
  }
  *count = static_cast<std::uint32_t>(st.listed.size());
  return st.listed.empty() ? nullptr : st.listed.data();
}

void* NDIlib_recv_create_v3(const abi::RecvCreateV3* create) {
  // Only the one colour format and bandwidth are accepted; anything else returns null. The source
  // is not looked up, so a receiver may be made for a name that no source plays yet.
  if (create == nullptr || create->source_to_connect_to.p_ndi_name == nullptr) return nullptr;
  if (create->color_format != abi::kRecvColorFormatUyvyBgra || create->bandwidth != abi::kRecvBandwidthHighest) {
    return nullptr;
  }
  State& st = state();
  std::lock_guard lock(st.m);
  ++st.live_instances;
  auto* r = new Receiver;
  r->source_name = create->source_to_connect_to.p_ndi_name;
  return r;
}

void NDIlib_recv_destroy(void* receiver) {
  State& st = state();
  std::lock_guard lock(st.m);
  --st.live_instances;
  delete static_cast<Receiver*>(receiver);
}

std::int32_t NDIlib_recv_capture_v3(void* instance, abi::VideoFrameV2* video, abi::AudioFrameV3* audio,
                                    abi::MetadataFrame*, std::uint32_t timeout_ms) {
  auto* r = static_cast<Receiver*>(instance);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  State& st = state();
  // Each pass looks the source up again by name, so adding, removing or changing sources takes
  // effect while a capture waits. Video is returned before audio when both are due.
  for (;;) {
    SourcePlay play;
    bool found = false;
    {
      std::lock_guard lock(st.m);
      if (const SourcePlay* s = find_source(st, r->source_name)) {
        play = *s;
        found = true;
      }
    }
    const auto now = Clock::now();
    if (found && video != nullptr && now >= r->next_video) {
      // Advances by one frame period but never leaves it behind now, so a late caller gets one
      // frame rather than a burst; 30/1 gives 1e9 × 1 / 30 ≈ 33.3 ms.
      r->next_video = std::max(r->next_video + std::chrono::nanoseconds(1'000'000'000LL * play.rate_d / play.rate_n), now);
      const int line = play.width * bytes_per_pixel(play.fourcc);
      const int stride = line + kLinePadding;
      // Owned by the caller until recv_free_video_v2, which deletes it and lowers live_frames.
      auto* data = new std::uint8_t[static_cast<std::size_t>(stride) * play.height];
      for (int y = 0; y < play.height; ++y) {
        // Every pixel byte is the frame number mod 256; e.g. 64 pixels of UYVY give a 128-byte
        // line and a stride of 160.
        std::memset(data + y * stride, r->frame & 0xff, line);
        std::memset(data + y * stride + line, kPaddingByte, kLinePadding);
      }
      ++r->frame;
      *video = abi::VideoFrameV2{play.width, play.height, play.fourcc, play.rate_n, play.rate_d, 16.0f / 9.0f,
                                 abi::kFrameFormatProgressive, 0, data, stride, nullptr, 0};
      std::lock_guard lock(st.m);
      ++st.live_frames;
      return abi::kFrameVideo;
    }
    if (found && play.audio && audio != nullptr && now >= r->next_audio) {
      // 1600 samples at 48 kHz is also about 33.3 ms per audio frame.
      r->next_audio =
          std::max(r->next_audio + std::chrono::nanoseconds(1'000'000'000LL * kAudioSamples / kAudioRate), now);
      // 1600 × 4 + 64 = 6464 bytes per channel.
      const int stride = kAudioSamples * 4 + kChannelPadding;
      auto* data = new std::uint8_t[static_cast<std::size_t>(stride) * kAudioChannels];
      for (int c = 0; c < kAudioChannels; ++c) {
        for (int s = 0; s < kAudioSamples; ++s) {
          // Channel c, sample s is c + s / 1600, e.g. sample 800 is 0.5 on channel 0 and 1.5 on
          // channel 1.
          const float v = static_cast<float>(c) + static_cast<float>(s) / kAudioSamples;
          std::memcpy(data + c * stride + s * 4, &v, 4);
        }
        std::memset(data + c * stride + kAudioSamples * 4, kPaddingByte, kChannelPadding);
      }
      *audio = abi::AudioFrameV3{kAudioRate, kAudioChannels, kAudioSamples, 0, abi::kFourccFLTP, data, stride,
                                 nullptr, 0};
      std::lock_guard lock(st.m);
      ++st.live_frames;
      return abi::kFrameAudio;
    }
    // The deadline is checked only after one attempt, so a zero timeout still returns a frame that
    // is already due.
    if (now >= deadline) return abi::kFrameNone;
    auto wake = deadline;
    if (found && video != nullptr) wake = std::min(wake, r->next_video);
    if (found && play.audio && audio != nullptr) wake = std::min(wake, r->next_audio);
    // Sleeps until the next due time or the deadline, but at most 20 ms, so source changes are
    // noticed between passes.
    std::this_thread::sleep_until(std::min(wake, now + std::chrono::milliseconds(20)));
  }
}

// Deletes the buffer capture allocated; the frame must have come from recv_capture_v3.
void NDIlib_recv_free_video_v2(void*, const abi::VideoFrameV2* frame) {
  delete[] frame->p_data;
  State& st = state();
  std::lock_guard lock(st.m);
  --st.live_frames;
}

void NDIlib_recv_free_audio_v3(void*, const abi::AudioFrameV3* frame) {
  delete[] frame->p_data;
  State& st = state();
  std::lock_guard lock(st.m);
  --st.live_frames;
}

void* NDIlib_send_create(const abi::SendCreate* create) {
  if (create == nullptr || create->p_ndi_name == nullptr) return nullptr;
  State& st = state();
  std::lock_guard lock(st.m);
  ++st.live_instances;
  // Senders of the same name share one Sent entry, so its counts add up across them.
  Sent& sent = st.sent[create->p_ndi_name];
  ++sent.summary.senders_created;
  ++sent.summary.live;
  sent.summary.clock_video = create->clock_video;
  sent.summary.clock_audio = create->clock_audio;
  // Only records whether groups were given; the text itself is not kept.
  sent.summary.groups_given = create->p_groups != nullptr;
  write_record(st);
  return new Sender{create->p_ndi_name};
}

void NDIlib_send_destroy(void* instance) {
  auto* sender = static_cast<Sender*>(instance);
  State& st = state();
  std::lock_guard lock(st.m);
  --st.live_instances;
  // Lowers only the live count; the summary stays for vantorelle_standin_sent.
  --st.sent[sender->name].summary.live;
  write_record(st);
  delete sender;
}

void NDIlib_send_send_video_v2(void* instance, const abi::VideoFrameV2* frame) {
  auto* sender = static_cast<Sender*>(instance);
  State& st = state();
  std::lock_guard lock(st.m);
  // Keeps the latest frame's fields and its first data byte, with 0 when there is no data.
  auto& s = st.sent[sender->name].summary;
  ++s.video_frames;
  s.xres = frame->xres;
  s.yres = frame->yres;
  s.fourcc = frame->FourCC;
  s.rate_n = frame->frame_rate_N;
  s.rate_d = frame->frame_rate_D;
  s.aspect = frame->picture_aspect_ratio;
  s.frame_format = frame->frame_format_type;
  s.timecode = frame->timecode;
  s.stride = frame->line_stride_in_bytes;
  s.first_byte = frame->p_data != nullptr ? frame->p_data[0] : 0;
  // The record is rewritten on frames 1, 16, 31 and so on, rather than on every frame.
  if (s.video_frames % 15 == 1) write_record(st);
}

void NDIlib_send_send_audio_v3(void* instance, const abi::AudioFrameV3* frame) {
  auto* sender = static_cast<Sender*>(instance);
  State& st = state();
  std::lock_guard lock(st.m);
  auto& s = st.sent[sender->name].summary;
  ++s.audio_frames;
  s.sample_rate = frame->sample_rate;
  s.channels = frame->no_channels;
  s.samples = frame->no_samples;
  s.channel_stride = frame->channel_stride_in_bytes;
  s.audio_fourcc = frame->FourCC;
  // Copies the first sample of channel 0 and, when there is a second channel, that channel's first
  // sample one stride in; empty or null frames leave both at their previous values. Audio frames
  // never rewrite the record.
  if (frame->p_data != nullptr && frame->no_samples > 0) {
    std::memcpy(&s.first_left, frame->p_data, 4);
    if (frame->no_channels > 1) std::memcpy(&s.first_right, frame->p_data + frame->channel_stride_in_bytes, 4);
  }
}

// Test controls.
void vantorelle_standin_set_sources(const char* text) {
  State& st = state();
  std::lock_guard lock(st.m);
  // Marks the list as set, so a later initialise keeps it instead of reading the environment; a
  // null text gives no sources.
  st.sources_set = true;
  st.sources = parse_sources(text != nullptr ? text : "");
}

bool vantorelle_standin_sent(const char* name, VantorelleStandinSent* out) {
  State& st = state();
  std::lock_guard lock(st.m);
  auto it = st.sent.find(name);
  // A name that never had a sender returns false and leaves out untouched.
  if (it == st.sent.end()) return false;
  *out = it->second.summary;
  return true;
}

int vantorelle_standin_live_frames() {
  State& st = state();
  std::lock_guard lock(st.m);
  // Frames captured and not yet freed; zero means every frame was handed back.
  return st.live_frames;
}

int vantorelle_standin_live_instances() {
  State& st = state();
  std::lock_guard lock(st.m);
  // Finders, receivers and senders created and not yet destroyed.
  return st.live_instances;
}

int vantorelle_standin_initialized() {
  State& st = state();
  std::lock_guard lock(st.m);
  // The current count of initialise calls not matched by a destroy.
  return st.initialized;
}

}  // extern "C"
