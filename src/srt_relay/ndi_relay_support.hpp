#pragma once
// What the NDI ingest and the NDI output share: the NDI platform and the
// blocking pool they are given, their waits, the loopback TCP listeners over
// which they trade raw media with their FFmpeg child, and the waits that
// give up when that child exits.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include "common/child_process.hpp"
#include "common/expected.hpp"
#include "platform/ndi.hpp"

namespace vantorelle {

// The NDI relays' waits, with the gateway's values as defaults; tests
// shorten them.
struct NdiTimings {
  // The ingest's wait for a source's first video frame, for its first audio
  // frame (none by then: the source has no audio), and for each later video
  // frame (none by then: the source is gone).
  std::chrono::milliseconds first_video_wait{5000};
  std::chrono::milliseconds first_audio_wait{5000};
  std::chrono::milliseconds video_wait{5000};
  // How long the output waits for FFmpeg's audio connection once its video
  // connection is there, before it starts with video alone.
  std::chrono::milliseconds output_audio_connect_wait{3000};
  // A capture blocks in the runtime at most this long at a time, so that an
  // aborted relay never waits for a whole capture time-out before it ends.
  std::chrono::milliseconds capture_slice{100};
};

// What an NDI relay is given besides the relay context.
struct NdiRelayLinks {
  // The NDI runtime; null: the one installed for the process (ndi_platform()).
  std::shared_ptr<NdiPlatform> platform;
  // Where captures and sends run: they block in the runtime.
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;
  NdiTimings timings;

  std::shared_ptr<NdiPlatform> ndi() const;
};

// "exit code 1", "killed by signal 9".
std::string exit_status_text(const ExitStatus& status);
// "ffmpeg exited unexpectedly: exit code 1".
std::string ffmpeg_exited_text(const ExitStatus& status);
// "ffmpeg failed to spawn ({program}): {error}".
std::string ffmpeg_spawn_failed_text(const std::string& program, const std::error_code& error);

// A TCP listener on 127.0.0.1 with a port of the system's choice.
Expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_loopback_listener(
    const boost::asio::any_io_executor& executor);

// One connection accepted on `listener`, unless `child` exits first
// ("ffmpeg exited unexpectedly: ...") or `limit` passes first (none). A
// failed accept gives the system's error text.
struct AcceptTimedOut {};
using AcceptOutcome = std::variant<boost::asio::ip::tcp::socket, std::string, AcceptTimedOut>;
boost::asio::awaitable<AcceptOutcome> accept_while_running(boost::asio::ip::tcp::acceptor& listener,
                                                           ChildProcess& child,
                                                           std::optional<std::chrono::milliseconds> limit);

// An aborted task leaves by its abort, never by a failure path (which would
// book a disconnect or log): throws operation_aborted once the task is
// aborted. For use after a blocking call, whose abort only shortens it.
boost::asio::awaitable<void> abort_point();

// The child's state without waiting: its exit text once it has exited, the
// system's text when the state cannot be read, none while it runs.
std::optional<std::string> child_gone(ChildProcess& child);

// Captures on the blocking pool's side: one frame within `timeout`, taken in
// slices of at most `slice`; nothing once `stop` is requested.
NdiCapture<NdiVideoFrame> capture_video_for(NdiReceiver& receiver, std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds slice, const std::stop_token& stop);
NdiCapture<NdiAudioFrame> capture_audio_for(NdiReceiver& receiver, std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds slice, const std::stop_token& stop);

}  // namespace vantorelle
