#pragma once
// An NDI network inside the process, for tests. Named sources produce video
// and audio frames at their frame rate; senders record what they are given
// and are announced as sources themselves, so a receiver on a sender's name
// gets the frames that sender sends. Every runtime step can be made to fail
// with a chosen text.
//
// All of it is thread-safe: tests drive the network from their own thread
// while receivers and senders are used from the code under test.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndi.hpp"

namespace vantorelle {

struct SimulatedVideoFormat {
  NdiFourCC fourcc = NdiFourCC::UYVY;
  std::uint32_t width = 64;
  std::uint32_t height = 36;
  std::int32_t frame_rate_n = 30;
  std::int32_t frame_rate_d = 1;  // below 1 is paced as 1
};

struct SimulatedAudioFormat {
  std::int32_t sample_rate = 48000;
  std::int32_t channels = 2;
  std::int32_t samples_per_frame = 1600;
};

struct SimulatedSourceSpec {
  std::string name;
  std::optional<std::string> address;
  SimulatedVideoFormat video;
  std::optional<SimulatedAudioFormat> audio = SimulatedAudioFormat{};  // none: a source without audio
};

// What a produced frame holds, so tests can tell frames apart: every byte of
// video frame k (counted per receiver from 0) is k mod 256, and sample s of
// channel c of every audio frame is c + s / samples_per_frame.
float simulated_audio_sample(std::int32_t channel, std::int32_t sample, std::int32_t samples_per_frame);

namespace detail {
struct SimNetworkState;
struct SimSource;
}  // namespace detail

// A handle on one source of the network; copies refer to the same source.
class SimulatedNdiSource {
 public:
  const std::string& name() const;
  // A paused source stays listed but delivers nothing: captures time out, as
  // when the sender behind a source stops.
  void pause();
  void resume();
  // Leaves the network: no longer listed, captures time out.
  void remove();
  // A muted source goes on with its video but delivers no audio, as a
  // sender that stops sending audio.
  void mute_audio(bool muted);
  // Every capture from this source fails with the text, until cleared.
  void fail_captures(std::optional<std::string> error);
  // Video frames delivered to receivers so far.
  std::uint64_t video_frames_delivered() const;

 private:
  friend class SimulatedNdiNetwork;
  SimulatedNdiSource(std::shared_ptr<detail::SimNetworkState> net, std::shared_ptr<detail::SimSource> source);
  std::shared_ptr<detail::SimNetworkState> net_;
  std::shared_ptr<detail::SimSource> source_;
};

// What one sender was created with and what it has sent. Only the most recent
// frames are kept in full.
struct SimulatedSenderLog {
  NdiSenderSettings settings;
  bool destroyed = false;
  std::uint64_t video_frames_sent = 0;
  std::uint64_t audio_frames_sent = 0;
  std::vector<NdiVideoFrame> recent_video;  // oldest first, at most recent_video_kept
  std::vector<NdiAudioFrame> recent_audio;  // oldest first, at most recent_audio_kept
};

class SimulatedNdiNetwork final : public NdiPlatform {
 public:
  static constexpr std::size_t recent_video_kept = 4;
  static constexpr std::size_t recent_audio_kept = 32;

  static std::shared_ptr<SimulatedNdiNetwork> create();

  Expected<std::shared_ptr<NdiRuntime>, std::string> acquire_runtime() override;

  // Sources are listed in the order they were added (senders included).
  SimulatedNdiSource add_source(SimulatedSourceSpec spec);
  // A source of the default format (names are raw bytes, UTF-8 or not).
  SimulatedNdiSource add_source(std::string name, std::optional<std::string> address = std::nullopt) {
    SimulatedSourceSpec spec;
    spec.name = std::move(name);
    spec.address = std::move(address);
    return add_source(std::move(spec));
  }

  // Failure injection; none clears it. The text is the runtime's error text.
  void fail_initialize(std::optional<std::string> error);
  void fail_finder_create(std::optional<std::string> error);
  void fail_listing(std::optional<std::string> error);
  void fail_receiver_create(std::optional<std::string> error);
  void fail_sender_create(std::optional<std::string> error);

  // With clocking honoured (the default), a sender created with clocking on
  // paces its sends like a real one; off, sends return at once.
  void honour_sender_clocking(bool on);

  // Observation.
  bool runtime_initialized() const;
  int initialize_calls() const;
  int live_receivers() const;
  std::vector<SimulatedSenderLog> senders() const;
  // The most recently created sender of that name.
  std::optional<SimulatedSenderLog> sender(const std::string& name) const;
  // Waits until the named sender has sent at least `count` video frames.
  bool wait_for_sent_video(const std::string& name, std::uint64_t count, std::chrono::milliseconds timeout) const;


 private:
  explicit SimulatedNdiNetwork(std::shared_ptr<detail::SimNetworkState> state);
  std::shared_ptr<detail::SimNetworkState> state_;
};

}  // namespace vantorelle
