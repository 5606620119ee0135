/*
 * Runs the Peplink poll loop. Each cycle reads the config on the blocking pool and skips the pass
 * when polling is disabled. Otherwise it reuses or rebuilds the client and runs one pass on the
 * pool. It then publishes either the new devices or the last snapshot with the error. PollMemory
 * carries the client and the previous devices from one cycle to the next, so changes in online
 * state become events.
 */
#include "peplink/poll_task.hpp"

#include <map>
#include <optional>
#include <stop_token>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/runtime.hpp"
#include "peplink/config.hpp"

namespace vantorelle {

namespace asio = boost::asio;

std::vector<OnlineTransition> online_transitions(const std::vector<PeplinkDevice>& previous,
                                                 const std::vector<PeplinkDevice>& next) {
  // The keys view strings in previous, which outlives the map; when an sn is repeated, its last
  // record wins.
  std::map<std::string_view, bool> was_online;
  for (const PeplinkDevice& d : previous) was_online.insert_or_assign(d.sn, d.online);
  std::vector<OnlineTransition> out;
  for (const PeplinkDevice& d : next) {
    const auto it = was_online.find(d.sn);
    // New or unchanged devices give no event. Example: previous {A online}, next {A offline, B
    // online} gives one transition, for A, with went_offline true.
    if (it == was_online.end() || it->second == d.online) continue;
    out.push_back(OnlineTransition{d.sn, it->second});
  }
  return out;
}

namespace {

// What the task keeps from one cycle to the next.
struct PollMemory {
  std::vector<PeplinkDevice> previous;
  std::shared_ptr<const InControlClient> client;
  // PeplinkState::credentials_generation() when the client was built.
  std::uint64_t generation = 0;
};

std::string transition_event(const std::vector<PeplinkDevice>& devices, const OnlineTransition& t) {
  std::string name;
  for (const PeplinkDevice& d : devices) {
    if (d.sn == t.sn) {
      name = d.name;
      break;
    }
  }
  return "Peplink: " + name + (t.went_offline ? " went offline" : " back online");
}

asio::awaitable<void> poll_cycle(PeplinkState& state, const EventLog& events,
                                 const PeplinkPollSettings& settings, PollMemory& memory) {
  // Taken before the file is read: a save counted here is already in it.
  const std::uint64_t generation = state.credentials_generation();
  auto read = [path = state.config_path()] { return PeplinkConfig::load_or_default(path); };
  const PeplinkConfig config = co_await run_blocking(*settings.pool, std::move(read));
  if (!peplink_poll_enabled(config)) co_return;

  // A new client, with empty caches, is built when there is none yet, when a save happened since
  // the last one was built, or when the file's credentials differ.
  if (!memory.client || memory.generation != generation || memory.client->client_id() != *config.client_id ||
      memory.client->client_secret() != *config.client_secret) {
    memory.client = std::make_shared<const InControlClient>(*config.client_id, *config.client_secret,
                                                            settings.base_url, settings.client);
    memory.generation = generation;
  }

  auto pass = [client = memory.client](std::stop_token stop) { return client->poll_devices(std::move(stop)); };
  auto result = co_await run_blocking(*settings.pool, std::move(pass));
  if (!result && result.error().cancelled) {
    // Only an abort stops a transfer: end as the abort does, publishing
    // nothing.
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  if (result) {
    for (const OnlineTransition& t : online_transitions(memory.previous, *result)) {
      events.push(transition_event(*result, t));
    }
    memory.previous = *result;
    state.publish(PeplinkSnapshot{std::move(*result), std::nullopt, utc_now()});
  } else {
    const std::string text = result.error().display();
    events.push("Peplink: poll failed: " + text);
    // The previous devices stay published and memory.previous is left as it was, so the next
    // transitions are measured against the last good pass.
    PeplinkSnapshot snapshot = state.snapshot();
    snapshot.last_error = text;
    state.publish(std::move(snapshot));
  }
}

}  // namespace

asio::awaitable<void> peplink_poll(PeplinkState state, EventLog events, PeplinkPollSettings settings) {
  PollMemory memory;
  for (;;) {
    co_await poll_cycle(state, events, settings, memory);
    // The wait follows the cycle, so the first pass runs at once.
    co_await state.wait_for_next_poll(settings.interval);
  }
}

}  // namespace vantorelle
