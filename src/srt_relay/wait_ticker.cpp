/*
 * A single repeating steady timer, run on the task's executor, cancels the pending operations of
 * whichever UDP socket a live Waiting names, then rearms itself. The ticker, each queued Tick and
 * each Waiting share one State through shared_ptr, so a tick that runs after the ticker is gone
 * finds stopped set and ends the chain.
 */
#include "srt_relay/wait_ticker.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vantorelle {

namespace asio = boost::asio;

struct WaitTicker::Waiting::State {
  State(const asio::any_io_executor& ex, std::chrono::steady_clock::duration p) : executor(ex), timer(ex), period(p) {}

  asio::any_io_executor executor;
  asio::steady_timer timer;
  std::chrono::steady_clock::duration period;
  asio::ip::udp::socket* waiting = nullptr;
  bool stopped = false;
};

namespace {

using State = WaitTicker::Waiting::State;

void arm(const std::shared_ptr<State>& state);

// Holds the state, and with it the timer, until the tick has run, so a tick
// queued when the ticker goes away still finds everything it touches.
struct Tick {
  std::shared_ptr<State> state;

  void operator()(const boost::system::error_code& ec) const {
    // The destructor's cancel or the stopped flag ends the chain; otherwise the tick rearms even
    // when no socket is named.
    if (ec || state->stopped) return;
    if (state->waiting != nullptr) {
      boost::system::error_code ignored;
      state->waiting->cancel(ignored);
    }
    arm(state);
  }
};

void arm(const std::shared_ptr<State>& state) {
  // Advancing from the previous expiry rather than from now keeps a fixed cadence, so a late tick
  // does not push the later ones back.
  state->timer.expires_at(state->timer.expiry() + state->period);
  state->timer.async_wait(asio::bind_executor(state->executor, Tick{state}));
}

}  // namespace

WaitTicker::WaitTicker(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period)
    : state_(std::make_shared<Waiting::State>(executor, period)) {
  state_->timer.expires_after(period);
  state_->timer.async_wait(asio::bind_executor(state_->executor, Tick{state_}));
}

WaitTicker::~WaitTicker() {
  state_->stopped = true;
  state_->waiting = nullptr;
  state_->timer.cancel();
}

WaitTicker::Waiting WaitTicker::waiting_on(asio::ip::udp::socket& socket) {
  state_->waiting = &socket;
  return Waiting(state_);
}

WaitTicker::Waiting::~Waiting() { state_->waiting = nullptr; }

}  // namespace vantorelle
