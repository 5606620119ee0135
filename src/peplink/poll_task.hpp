#pragma once
// The peplink_poll task: once a minute it reads peplink_config.json and,
// while both credentials are present, runs one poll pass, reports routers
// that went offline or came back to the event log, and publishes the result
// (or the failure, keeping the last devices) as the Peplink snapshot.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/event_log.hpp"
#include "peplink/incontrol_client.hpp"
#include "peplink/records.hpp"
#include "peplink/state.hpp"

namespace vantorelle {

struct PeplinkPollSettings {
  // The InControl2 API's base address.
  std::string base_url{kDefaultInControl2Url};
  // Where the file reads and the pass's transfers run.
  std::shared_ptr<boost::asio::thread_pool> pool;
  // The wait after each cycle, whatever its outcome.
  std::chrono::milliseconds interval{std::chrono::seconds(60)};
  // For the clients the task builds (time-out, clock).
  InControlClient::Options client;
};

struct OnlineTransition {
  std::string sn;
  bool went_offline = false;

  bool operator==(const OnlineTransition&) const = default;
};

// In the order of `next`: each device whose sn the previous list knows
// (its later entry when it is there twice) with another online state. New
// devices and devices that dropped out give nothing.
std::vector<OnlineTransition> online_transitions(const std::vector<PeplinkDevice>& previous,
                                                 const std::vector<PeplinkDevice>& next);

// The task body, for the key "peplink_poll". The first cycle starts at once,
// each later one `interval` after the previous ended, or at once when
// PeplinkState::poll_now() was called meanwhile. A cycle:
//  - reads the configuration (the default when it cannot be read); without
//    both credentials it does nothing else;
//  - keeps its client (and its token and organisation) while the saved
//    credentials are the ones it was built for and none were saved since
//    (PeplinkState::credentials_saved()), else builds a new one;
//  - on success pushes "Peplink: {name} went offline" / "... back online"
//    per transition and publishes the devices with the current time;
//  - on failure pushes "Peplink: poll failed: {error}" and republishes the
//    last snapshot with that error.
// Runs until aborted; an abort also abandons a transfer in flight.
boost::asio::awaitable<void> peplink_poll(PeplinkState state, EventLog events, PeplinkPollSettings settings);

}  // namespace vantorelle
