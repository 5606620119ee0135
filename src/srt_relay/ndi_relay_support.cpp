/*
 * Holds the helpers that the NDI ingest and output share. It builds the texts for an FFmpeg exit
 * or spawn failure, opens loopback listeners on ports the system picks, and accepts one connection
 * while racing it against the child's exit and an optional deadline. Captures run on the blocking
 * pool as a series of short runtime captures, until a frame arrives, the overall timeout passes or
 * a stop is requested, so an abort is seen within one slice. abort_point lets a task that returns
 * from a blocking call leave by its abort, not by a failure path.
 */
#include "srt_relay/ndi_relay_support.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/as_tuple.hpp"
#include "common/task.hpp"
#include "srt_relay/relay_waits.hpp"

namespace vantorelle {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

// The child's exit as a text; never completes while it runs. A wait that
// fails is reported as the system's text.
asio::awaitable<std::string> exit_of(ChildProcess& child) {
  try {
    const ExitStatus status = co_await child.async_wait_exit();
    co_return ffmpeg_exited_text(status);
  } catch (const std::system_error& e) {
    // An abort is rethrown rather than turned into text, so a cancelled race ends as cancellation
    // and never reads as the child having failed.
    if (is_abort(e)) throw;
    co_return e.code().message();
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds length) { co_await pause(length); }


// Each turn asks the runtime for at most `slice` (never under 1 ms) and never past the deadline.
// For example, a 5000 ms timeout with a 100 ms slice gives up to 50 captures of 100 ms. A capture
// error or a frame returns at once; an empty turn gives up only once a stop is requested or the
// deadline has passed.
template <class Frame, class Capture>
NdiCapture<Frame> capture_in_slices(std::chrono::milliseconds timeout, std::chrono::milliseconds slice,
                                    const std::stop_token& stop, Capture capture) {
  const auto deadline = Clock::now() + timeout;
  const auto step = std::max(slice, std::chrono::milliseconds(1));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto got = capture(std::clamp(left, std::chrono::milliseconds(0), step));
    if (!got || *got) return got;
    if (stop.stop_requested() || Clock::now() >= deadline) return std::optional<Frame>();
  }
}

}  // namespace

// A null `platform` falls back to the process-wide runtime on each call.
std::shared_ptr<NdiPlatform> NdiRelayLinks::ndi() const { return platform ? platform : ndi_platform(); }

std::string exit_status_text(const ExitStatus& status) {
  if (status.exited()) return "exit code " + std::to_string(status.code());
  return "killed by signal " + std::to_string(status.signal());
}

std::string ffmpeg_exited_text(const ExitStatus& status) {
  return "ffmpeg exited unexpectedly: " + exit_status_text(status);
}

std::string ffmpeg_spawn_failed_text(const std::string& program, const std::error_code& error) {
  return "ffmpeg failed to spawn (" + program + "): " + error.message();
}

Expected<tcp::acceptor, error_code> bind_loopback_listener(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  // A backlog of 1 is enough: each listener takes one connection from FFmpeg.
  if (!ec) acceptor.listen(1, ec);
  if (ec) return unexpected(ec);
  return acceptor;
}

asio::awaitable<AcceptOutcome> accept_while_running(tcp::acceptor& listener, ChildProcess& child,
                                                    std::optional<std::chrono::milliseconds> limit) {
  using namespace asio::experimental::awaitable_operators;
  auto accept = listener.async_accept(kTuple);
  auto exited = exit_of(child);
  auto deadline = limit ? sleep_for(*limit) : wait_forever();
  // The variant's index follows the operand order: 0 is the accept, 1 the child's exit text, 2 the
  // deadline. Without a limit, wait_forever keeps the deadline from ever winning.
  auto first = race(std::move(accept) || std::move(exited) || std::move(deadline));
  auto outcome = co_await std::move(first);
  switch (outcome.index()) {
    case 0: {
      auto [ec, socket] = std::move(std::get<0>(outcome));
      // A cancelled accept leaves by its abort, not as an error text.
      rethrow_if_aborted(ec);
      if (ec) co_return AcceptOutcome(ec.message());
      co_return AcceptOutcome(std::move(socket));
    }
    case 1: co_return AcceptOutcome(std::move(std::get<1>(outcome)));
    default: co_return AcceptOutcome(AcceptTimedOut{});
  }
}

asio::awaitable<void> abort_point() {
  const auto state = co_await asio::this_coro::cancellation_state;
  throw_if_aborted(state);
}

std::optional<std::string> child_gone(ChildProcess& child) {
  auto state = child.try_wait();
  // The state holds an exit status once the child has exited, and none while it runs.
  if (!state) return state.error().message();
  if (*state) return ffmpeg_exited_text(**state);
  return std::nullopt;
}

NdiCapture<NdiVideoFrame> capture_video_for(NdiReceiver& receiver, std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds slice, const std::stop_token& stop) {
  return capture_in_slices<NdiVideoFrame>(timeout, slice, stop,
                                          [&](std::chrono::milliseconds t) { return receiver.capture_video(t); });
}

NdiCapture<NdiAudioFrame> capture_audio_for(NdiReceiver& receiver, std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds slice, const std::stop_token& stop) {
  return capture_in_slices<NdiAudioFrame>(timeout, slice, stop,
                                          [&](std::chrono::milliseconds t) { return receiver.capture_audio(t); });
}

}  // namespace vantorelle
