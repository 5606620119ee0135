/*
 * Opens the NDI runtime shared library with the dynamic loader, resolves its entry points into an
 * Entry table, and wraps the table as an NdiPlatform. LibPlatform hands out one shared LibRuntime
 * at a time, initialising the library when no runtime is alive and shutting it down from the
 * runtime's deleter after the last handle goes. Each finder, receiver and sender holds shared
 * pointers to its runtime and to the Entry, so the library stays initialised while any of them
 * exists. Receivers copy each captured frame into owned memory and free the library's buffer.
 * Senders check frames with the shared frame-problem rules before handing them over, and
 * install_ndi_runtime_if_present ties loading, logging and installation together.
 */
#include "platform/ndi_runtime_library.hpp"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/log.hpp"
#include "common/thread_annotations.hpp"
#include "platform/ndi_sdk_abi.hpp"

namespace vantorelle {

namespace {

namespace abi = ndi_abi;
using Clock = std::chrono::steady_clock;

// The resolved entry points. Never unloaded: a library whose threads may
// still be winding down must not be unmapped under them.
struct Entry {
  // Every pointer except version is resolved before load_ndi_runtime_library returns a platform,
  // and the classes below call them without null checks.
  abi::InitializeFn* initialize = nullptr;
  abi::DestroyFn* destroy = nullptr;
  abi::VersionFn* version = nullptr;  // optional
  abi::FindCreateV2Fn* find_create_v2 = nullptr;
  abi::FindDestroyFn* find_destroy = nullptr;
  abi::FindGetCurrentSourcesFn* find_get_current_sources = nullptr;
  abi::RecvCreateV3Fn* recv_create_v3 = nullptr;
  abi::RecvDestroyFn* recv_destroy = nullptr;
  abi::RecvCaptureV3Fn* recv_capture_v3 = nullptr;
  abi::RecvFreeVideoV2Fn* recv_free_video_v2 = nullptr;
  abi::RecvFreeAudioV3Fn* recv_free_audio_v3 = nullptr;
  abi::SendCreateFn* send_create = nullptr;
  abi::SendDestroyFn* send_destroy = nullptr;
  abi::SendSendVideoV2Fn* send_send_video_v2 = nullptr;
  abi::SendSendAudioV3Fn* send_send_audio_v3 = nullptr;
};

// Maps the library's pixel codes onto the enum; any other code yields none, which copy_video
// reports as an error.
std::optional<NdiFourCC> video_fourcc_of(std::uint32_t code) {
  switch (code) {
    case abi::kFourccUYVY: return NdiFourCC::UYVY;
    case abi::kFourccUYVA: return NdiFourCC::UYVA;
    case abi::kFourccP216: return NdiFourCC::P216;
    case abi::kFourccPA16: return NdiFourCC::PA16;
    case abi::kFourccYV12: return NdiFourCC::YV12;
    case abi::kFourccI420: return NdiFourCC::I420;
    case abi::kFourccNV12: return NdiFourCC::NV12;
    case abi::kFourccBGRA: return NdiFourCC::BGRA;
    case abi::kFourccBGRX: return NdiFourCC::BGRX;
    case abi::kFourccRGBA: return NdiFourCC::RGBA;
    case abi::kFourccRGBX: return NdiFourCC::RGBX;
  }
  return std::nullopt;
}

// Inverse of video_fourcc_of; the trailing return only answers a value outside the enum's range.
std::uint32_t code_of(NdiFourCC fourcc) {
  switch (fourcc) {
    case NdiFourCC::UYVY: return abi::kFourccUYVY;
    case NdiFourCC::UYVA: return abi::kFourccUYVA;
    case NdiFourCC::P216: return abi::kFourccP216;
    case NdiFourCC::PA16: return abi::kFourccPA16;
    case NdiFourCC::YV12: return abi::kFourccYV12;
    case NdiFourCC::I420: return abi::kFourccI420;
    case NdiFourCC::NV12: return abi::kFourccNV12;
    case NdiFourCC::BGRA: return abi::kFourccBGRA;
    case NdiFourCC::BGRX: return abi::kFourccBGRX;
    case NdiFourCC::RGBA: return abi::kFourccRGBA;
    case NdiFourCC::RGBX: return abi::kFourccRGBX;
  }
  return abi::kFourccUYVY;
}

// "'ABCD'" with unprintable bytes as '?'.
std::string fourcc_text(std::uint32_t code) {
  // Reads the code from its lowest byte upward, one character per byte.
  std::string text = "'";
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(code >> (8 * i));
    text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return text + "'";
}

// Absent text becomes a null pointer, and the pointer stays valid only while the optional is
// unchanged.
const char* or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// Bounds the time left to 0..60000 ms for one library call: a passed deadline asks for 0, and a 90
// s wait becomes 60000 then 30000 over two passes of the capture loop.
std::uint32_t clamp_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint32_t>(std::clamp<long long>(ms, 0, 60'000));
}

class LibPlatform;

// A live handle on the initialised runtime.
class LibRuntime final : public NdiRuntime, public std::enable_shared_from_this<LibRuntime> {
 public:
  // Keeps the Entry so every finder, receiver and sender it creates can share the same table.
  explicit LibRuntime(std::shared_ptr<const Entry> entry) : entry_(std::move(entry)) {}

  Expected<std::unique_ptr<NdiFinder>, std::string> create_finder(const NdiFinderSettings& settings) override;
  Expected<std::unique_ptr<NdiReceiver>, std::string> create_receiver(const NdiReceiverSettings& settings) override;
  Expected<std::unique_ptr<NdiSender>, std::string> create_sender(const NdiSenderSettings& settings) override;

 private:
  std::shared_ptr<const Entry> entry_;
};

// Owns one finder instance; runtime_ keeps the library initialised until the destructor has
// destroyed that instance.
class LibFinder final : public NdiFinder {
 public:
  LibFinder(std::shared_ptr<NdiRuntime> runtime, std::shared_ptr<const Entry> entry, abi::FindInstance instance)
      : runtime_(std::move(runtime)), entry_(std::move(entry)), instance_(instance) {}
  // The destructor body runs before members are destroyed, so the runtime handle is still held
  // while the instance is torn down.
  ~LibFinder() override { entry_->find_destroy(instance_); }

  Expected<std::vector<NdiSource>, std::string> current_sources() override {
    // The runtime's list stays valid only until the next call on this finder.
    LockGuard lock(mutex_);
    std::uint32_t count = 0;
    const abi::Source* list = entry_->find_get_current_sources(instance_, &count);
    std::vector<NdiSource> out;
    // A null list is returned as no sources, not as an error.
    if (list == nullptr) return out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Entries without a name are skipped, since a source is identified by its name.
      if (list[i].p_ndi_name == nullptr) continue;
      NdiSource source{list[i].p_ndi_name, std::nullopt};
      if (list[i].p_url_address != nullptr) source.address = list[i].p_url_address;
      out.push_back(std::move(source));
    }
    return out;
  }

 private:
  std::shared_ptr<NdiRuntime> runtime_;
  std::shared_ptr<const Entry> entry_;
  abi::FindInstance instance_;
  // Serialises calls so another call cannot replace the runtime's list while this one is still
  // copying it.
  Mutex mutex_;
};

class LibReceiver final : public NdiReceiver {
 public:
  LibReceiver(std::shared_ptr<NdiRuntime> runtime, std::shared_ptr<const Entry> entry, abi::RecvInstance instance)
      : runtime_(std::move(runtime)), entry_(std::move(entry)), instance_(instance) {}
  ~LibReceiver() override { entry_->recv_destroy(instance_); }

  // The deadline is fixed once, so repeated passes share one time budget instead of each waiting
  // the full time-out.
  NdiCapture<NdiVideoFrame> capture_video(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      abi::VideoFrameV2 raw{};
      // Audio and metadata slots are passed as null, asking the library for video only.
      const auto type = entry_->recv_capture_v3(instance_, &raw, nullptr, nullptr, clamp_ms(deadline - Clock::now()));
      if (type == abi::kFrameVideo) {
        // The buffer is freed after the copy, whether copy_video returned a frame or an error.
        auto frame = copy_video(raw);
        entry_->recv_free_video_v2(instance_, &raw);
        return frame;
      }
      // A lost connection ends the capture at once rather than waiting out the deadline.
      if (type == abi::kFrameError) return unexpected(std::string("the receiver lost its connection to the source"));
      // Nothing yet, or a change of the source's settings: wait on.
      if (Clock::now() >= deadline) return std::optional<NdiVideoFrame>();
    }
  }

  // Same loop as capture_video, asking the library for audio only.
  NdiCapture<NdiAudioFrame> capture_audio(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      abi::AudioFrameV3 raw{};
      const auto type = entry_->recv_capture_v3(instance_, nullptr, &raw, nullptr, clamp_ms(deadline - Clock::now()));
      if (type == abi::kFrameAudio) {
        auto frame = copy_audio(raw);
        entry_->recv_free_audio_v3(instance_, &raw);
        return frame;
      }
      if (type == abi::kFrameError) return unexpected(std::string("the receiver lost its connection to the source"));
      if (Clock::now() >= deadline) return std::optional<NdiAudioFrame>();
    }
  }

 private:
  // Rejects unknown layouts and empty or null frames, then copies exactly the bytes that
  // ndi_frame_bytes plus the first plane's padding says the frame spans.
  static NdiCapture<NdiVideoFrame> copy_video(const abi::VideoFrameV2& raw) {
    const auto fourcc = video_fourcc_of(raw.FourCC);
    if (!fourcc) return unexpected("a video frame in an unknown pixel format " + fourcc_text(raw.FourCC));
    if (raw.xres <= 0 || raw.yres <= 0 || raw.p_data == nullptr) {
      return unexpected("an empty video frame (" + std::to_string(raw.xres) + "x" + std::to_string(raw.yres) + ")");
    }
    NdiVideoFrame frame;
    frame.width = static_cast<std::uint32_t>(raw.xres);
    frame.height = static_cast<std::uint32_t>(raw.yres);
    frame.fourcc = *fourcc;
    frame.frame_rate_n = raw.frame_rate_N;
    frame.frame_rate_d = raw.frame_rate_D;
    frame.picture_aspect_ratio = raw.picture_aspect_ratio;
    frame.progressive = raw.frame_format_type == abi::kFrameFormatProgressive;
    const std::uint32_t natural = ndi_line_stride(*fourcc, frame.width);
    // A stride of zero or less is taken to be the natural stride for this layout and width.
    frame.line_stride_bytes = raw.line_stride_in_bytes > 0 ? static_cast<std::uint32_t>(raw.line_stride_in_bytes) : natural;
    if (frame.line_stride_bytes < natural) {
      return unexpected("a video frame whose line stride (" + std::to_string(frame.line_stride_bytes) +
                        " bytes) is shorter than its lines");
    }
    const std::size_t bytes = ndi_frame_bytes(*fourcc, frame.width, frame.height) +
                              std::size_t{frame.line_stride_bytes - natural} * frame.height;
    // The copied size equals what ndi_video_frame_problem requires, so a view of this frame passes
    // the same check when it is sent on.
    frame.data.assign(raw.p_data, raw.p_data + bytes);
    return std::optional<NdiVideoFrame>(std::move(frame));
  }

  // Only planar float audio is accepted; a frame with no channels or samples, null data or too
  // short a stride keeps empty data instead of failing, and ndi_audio_frame_problem refuses it if
  // it is sent.
  static NdiCapture<NdiAudioFrame> copy_audio(const abi::AudioFrameV3& raw) {
    if (raw.FourCC != abi::kFourccFLTP) return unexpected("audio in an unknown layout " + fourcc_text(raw.FourCC));
    NdiAudioFrame frame;
    frame.sample_rate = raw.sample_rate;
    // Negative counts from the library become zero, which leaves the data empty below.
    frame.channels = std::max(raw.no_channels, 0);
    frame.samples = std::max(raw.no_samples, 0);
    // A stride of zero or less is taken as tightly packed, samples * 4 bytes.
    frame.channel_stride_bytes = raw.channel_stride_in_bytes > 0 ? raw.channel_stride_in_bytes : frame.samples * 4;
    if (frame.channels > 0 && frame.samples > 0 && raw.p_data != nullptr &&
        frame.channel_stride_bytes >= frame.samples * 4) {
      // Example: 2 channels of 480 samples at stride 1920 copy 1920 + 480 * 4 = 3840 bytes.
      const std::size_t bytes = static_cast<std::size_t>(frame.channels - 1) * frame.channel_stride_bytes +
                                static_cast<std::size_t>(frame.samples) * 4;
      frame.data.assign(raw.p_data, raw.p_data + bytes);
    }
    return std::optional<NdiAudioFrame>(std::move(frame));
  }

  // Keeps the runtime initialised for as long as this receiver's instance exists.
  std::shared_ptr<NdiRuntime> runtime_;
  std::shared_ptr<const Entry> entry_;
  abi::RecvInstance instance_;
};

// Turns views that pass the frame checks into the library's frame structs and hands them over
// synchronously.
class LibSender final : public NdiSender {
 public:
  LibSender(std::shared_ptr<NdiRuntime> runtime, std::shared_ptr<const Entry> entry, abi::SendInstance instance)
      : runtime_(std::move(runtime)), entry_(std::move(entry)), instance_(instance) {}
  ~LibSender() override { entry_->send_destroy(instance_); }

  Expected<void, std::string> send_video(const NdiVideoFrameView& frame) override {
    // The check comes first, so the library is not handed a frame whose bytes are fewer than its
    // description claims.
    if (auto problem = ndi_video_frame_problem(frame)) return unexpected(std::move(*problem));
    abi::VideoFrameV2 raw{};
    raw.xres = static_cast<int>(frame.width);
    raw.yres = static_cast<int>(frame.height);
    raw.FourCC = code_of(frame.fourcc);
    raw.frame_rate_N = frame.frame_rate_n;
    raw.frame_rate_D = frame.frame_rate_d;
    raw.picture_aspect_ratio = frame.picture_aspect_ratio;
    raw.frame_format_type = frame.progressive ? abi::kFrameFormatProgressive : abi::kFrameFormatInterleaved;
    // Views carry no timecode of their own, so kSendTimecodeSynthesize is passed instead.
    raw.timecode = abi::kSendTimecodeSynthesize;
    // The runtime only reads the frame, and is done with it when the call returns.
    raw.p_data = const_cast<std::uint8_t*>(frame.data.data());
    raw.line_stride_in_bytes = static_cast<int>(frame.line_stride_bytes);
    // No result of the library call is inspected; success here means the frame passed
    // ndi_video_frame_problem.
    entry_->send_send_video_v2(instance_, &raw);
    return {};
  }

  // Audio always goes out as planar float, with the view's own channel stride.
  Expected<void, std::string> send_audio(const NdiAudioFrameView& frame) override {
    if (auto problem = ndi_audio_frame_problem(frame)) return unexpected(std::move(*problem));
    abi::AudioFrameV3 raw{};
    raw.sample_rate = frame.sample_rate;
    raw.no_channels = frame.channels;
    raw.no_samples = frame.samples;
    raw.timecode = abi::kSendTimecodeSynthesize;
    raw.FourCC = abi::kFourccFLTP;
    raw.p_data = const_cast<std::uint8_t*>(frame.data.data());
    raw.channel_stride_in_bytes = frame.channel_stride_bytes;
    entry_->send_send_audio_v3(instance_, &raw);
    return {};
  }

 private:
  std::shared_ptr<NdiRuntime> runtime_;
  std::shared_ptr<const Entry> entry_;
  abi::SendInstance instance_;
};

// shared_from_this is usable because acquire_runtime is the only place a LibRuntime is created,
// and it wraps it in a shared_ptr.
Expected<std::unique_ptr<NdiFinder>, std::string> LibRuntime::create_finder(const NdiFinderSettings& settings) {
  // Unset groups or extra addresses go to the library as null pointers.
  const abi::FindCreate create{settings.show_local_sources, or_null(settings.groups), or_null(settings.extra_ips)};
  abi::FindInstance instance = entry_->find_create_v2(&create);
  if (instance == nullptr) return unexpected(std::string("NDIlib_find_create_v2 returned no finder"));
  return std::unique_ptr<NdiFinder>(std::make_unique<LibFinder>(shared_from_this(), entry_, instance));
}

Expected<std::unique_ptr<NdiReceiver>, std::string> LibRuntime::create_receiver(const NdiReceiverSettings& settings) {
  abi::RecvCreateV3 create{};
  // The source is handed back exactly as the finder reported it: its name and, if present, its
  // address text.
  create.source_to_connect_to.p_ndi_name = settings.source.name.c_str();
  create.source_to_connect_to.p_url_address = or_null(settings.source.address);
  // Colour format and bandwidth are fixed, since each settings enum has a single value.
  create.color_format = abi::kRecvColorFormatUyvyBgra;
  create.bandwidth = abi::kRecvBandwidthHighest;
  create.allow_video_fields = settings.allow_video_fields;
  create.p_ndi_recv_name = or_null(settings.name);
  abi::RecvInstance instance = entry_->recv_create_v3(&create);
  if (instance == nullptr) return unexpected(std::string("NDIlib_recv_create_v3 returned no receiver"));
  return std::unique_ptr<NdiReceiver>(std::make_unique<LibReceiver>(shared_from_this(), entry_, instance));
}

Expected<std::unique_ptr<NdiSender>, std::string> LibRuntime::create_sender(const NdiSenderSettings& settings) {
  const abi::SendCreate create{settings.name.c_str(), or_null(settings.groups), settings.clock_video,
                               settings.clock_audio};
  abi::SendInstance instance = entry_->send_create(&create);
  if (instance == nullptr) return unexpected(std::string("NDIlib_send_create returned no sender"));
  return std::unique_ptr<NdiSender>(std::make_unique<LibSender>(shared_from_this(), entry_, instance));
}

// Shares one runtime between all acquirers through a weak pointer, so the library is initialised
// again only after every handle has been released.
class LibPlatform final : public NdiPlatform {
 public:
  // The State sits behind its own shared_ptr so runtime deleters can hold it weakly and still run
  // after the platform is gone.
  explicit LibPlatform(std::shared_ptr<const Entry> entry) : state_(std::make_shared<State>(std::move(entry))) {}

  Expected<std::shared_ptr<NdiRuntime>, std::string> acquire_runtime() override {
    LockGuard lock(state_->mutex);
    // A live runtime is reused without initialising the library again.
    if (auto live = state_->live.lock()) return std::shared_ptr<NdiRuntime>(std::move(live));
    // Initialisation runs under the mutex, so two concurrent acquirers cannot both start the
    // library.
    if (!state_->entry->initialize()) {
      return unexpected(std::string("NDIlib_initialize failed (the NDI runtime could not start on this machine)"));
    }
    // The runtime is shut down when its last handle goes, unless a newer
    // handle has initialised it again in the meantime.
    // (The deleter holds the platform's state weakly: the state's own weak
    // reference keeps this deleter alive.)
    std::shared_ptr<LibRuntime> runtime(
        new LibRuntime(state_->entry),
        [weak = std::weak_ptr<State>(state_), entry = state_->entry](LibRuntime* r) {
          // The runtime object is deleted first, so nothing of it remains when the library is shut
          // down.
          delete r;
          if (auto state = weak.lock()) {
            LockGuard lock(state->mutex);
            // If another acquirer has already made a new live runtime, destroy is skipped and left
            // to that runtime's own deleter.
            if (state->live.expired()) entry->destroy();
          } else {
            // With the platform's state gone, no newer handle can exist, so the library is shut
            // down at once.
            entry->destroy();
          }
        });
    // live is weak, so the platform never keeps a runtime alive by itself.
    state_->live = runtime;
    return std::shared_ptr<NdiRuntime>(std::move(runtime));
  }

 private:
  // The mutex guards live; entry is set once at construction and only read after that.
  struct State {
    explicit State(std::shared_ptr<const Entry> e) : entry(std::move(e)) {}
    Mutex mutex;
    std::shared_ptr<const Entry> entry;
    std::weak_ptr<LibRuntime> live VANTORELLE_GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_;
};

// dlerror reports only the most recent loader failure, so this is called right after the failing
// dlopen.
std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

// Appends each missing name, comma-separated, instead of stopping, so one error can list every
// absent entry point; out stays untouched on failure.
template <class Fn>
bool resolve(void* handle, const char* name, Fn*& out, std::string& missing) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  out = reinterpret_cast<Fn*>(symbol);
  return true;
}

// Asks the loader for the path it actually mapped, falling back to the requested name when the
// link map has none.
std::string location_of(void* handle, const std::string& fallback) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      map->l_name[0] != '\0') {
    return map->l_name;
  }
  return fallback;
}

}  // namespace

// Tries folder/name first, then the bare name through the loader's search; a failed folder
// attempt's text is kept as a prefix, so the final error shows both, joined by "; ".
Expected<LoadedNdiRuntime, std::string> load_ndi_runtime_library(const std::optional<std::filesystem::path>& folder) {
  const std::string name(kNdiRuntimeLibraryName);
  std::string tried;
  void* handle = nullptr;
  // An empty folder path is treated as no folder.
  if (folder && !folder->empty()) {
    const std::string path = (*folder / name).string();
    // RTLD_NOW binds every symbol at load, so a library with unresolved symbols fails here;
    // RTLD_LOCAL keeps its symbols out of later lookups.
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) tried = loader_error() + "; ";
  }
  if (handle == nullptr) {
    handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return unexpected(tried + loader_error());
  }

  auto entry = std::make_shared<Entry>();
  std::string missing;
  // Every required entry point is attempted even after one is missing, so the error names them
  // all.
  resolve(handle, "NDIlib_initialize", entry->initialize, missing);
  resolve(handle, "NDIlib_destroy", entry->destroy, missing);
  resolve(handle, "NDIlib_find_create_v2", entry->find_create_v2, missing);
  resolve(handle, "NDIlib_find_destroy", entry->find_destroy, missing);
  resolve(handle, "NDIlib_find_get_current_sources", entry->find_get_current_sources, missing);
  resolve(handle, "NDIlib_recv_create_v3", entry->recv_create_v3, missing);
  resolve(handle, "NDIlib_recv_destroy", entry->recv_destroy, missing);
  resolve(handle, "NDIlib_recv_capture_v3", entry->recv_capture_v3, missing);
  resolve(handle, "NDIlib_recv_free_video_v2", entry->recv_free_video_v2, missing);
  resolve(handle, "NDIlib_recv_free_audio_v3", entry->recv_free_audio_v3, missing);
  resolve(handle, "NDIlib_send_create", entry->send_create, missing);
  resolve(handle, "NDIlib_send_destroy", entry->send_destroy, missing);
  resolve(handle, "NDIlib_send_send_video_v2", entry->send_send_video_v2, missing);
  resolve(handle, "NDIlib_send_send_audio_v3", entry->send_send_audio_v3, missing);
  // Worked out before the missing check, so the error and the success result report the same
  // location.
  const std::string location = location_of(handle, name);
  if (!missing.empty()) {
    // Left loaded: unloading a library whose initialisers have run is no safer.
    return unexpected(location + " lacks " + missing);
  }
  std::string unused;
  // version is optional, so its name goes to a discarded list and its absence is not an error.
  resolve(handle, "NDIlib_version", entry->version, unused);

  LoadedNdiRuntime loaded;
  loaded.location = location;
  if (entry->version != nullptr) {
    // A null version text leaves version unset.
    if (const char* v = entry->version(); v != nullptr) loaded.version = v;
  }
  // The Entry moves into the platform, which shares it with every runtime and library instance it
  // creates.
  loaded.platform = std::make_shared<LibPlatform>(std::move(entry));
  return loaded;
}

Expected<LoadedNdiRuntime, std::string> load_ndi_runtime_library() {
  std::optional<std::filesystem::path> folder;
  if (const char* dir = std::getenv(std::string(kNdiRuntimeDirVariable).c_str()); dir != nullptr && *dir != '\0') {
    folder = dir;
  }
  return load_ndi_runtime_library(folder);
}

// A failed load is logged and returned as false, leaving the installed platform as it was.
bool install_ndi_runtime_if_present() {
  auto loaded = load_ndi_runtime_library();
  if (!loaded) {
    append_log("ndi: no NDI runtime, so NDI sources and outputs are unavailable: " + loaded.error());
    return false;
  }
  std::string line = "ndi: using the NDI runtime " + loaded->location;
  if (loaded->version) line += " (" + *loaded->version + ")";
  append_log(line);
  // Replaces whatever platform was installed, for all later ndi_platform calls.
  install_ndi_platform(std::move(loaded->platform));
  return true;
}

}  // namespace vantorelle
