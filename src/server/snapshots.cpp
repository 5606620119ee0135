/*
 * Turns the configuration into what the dashboard sees and sends it out. build_state_snapshot
 * fills a copy's run-time members from the telemetry tables and Peplink links, and state_text
 * masks passphrases and serializes the result. get_state answers with that text, and
 * broadcast_state pushes it through state_tx. persist_and_broadcast stamps a copy under the
 * configuration read lock, saves it through ConfigSaver and broadcasts only what was written.
 * run_status_heartbeat rebroadcasts the in-memory configuration every 2 s.
 */
#include "server/snapshots.hpp"

#include <chrono>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.hpp"
#include "config/config_file.hpp"
#include "server/api.hpp"
#include "server/api_error.hpp"
#include "server/bodies.hpp"
#include "srt_relay/output.hpp"
#include "srt_relay/return_feed.hpp"

namespace vantorelle {

// Works on its own copy, so the stored configuration is not changed; the members set below are
// overwritten, not merged with what the copy held.
MatrixState build_state_snapshot(MatrixState config, const RelayTelemetry& telemetry, const PeplinkLinks& links) {
  const ConnectionTracker& connections = telemetry.tracker;
  const TrafficStats& traffic = telemetry.traffic;
  const EndpointDiagnostics& diagnostics = telemetry.diagnostics;
  const SrtSocketStats& srt_stats = telemetry.srt_stats;
  const OnAirTable& on_air = telemetry.on_air;
  // Only station slots make a site Live; single inputs and return routes don't.
  std::set<std::string, std::less<>> routed;
  // Only feeds that are sites are counted, so a program-out feed routed to a slot makes no site
  // Live.
  for (const auto& [slot, feed] : config.routes) {
    if (feed.is_source()) routed.insert(feed.id());
  }

  for (auto& [id, site] : config.remote_sites) {
    // A site's return leg is tracked under its own key, so ingest and return figures are read from
    // separate entries.
    const std::string return_key = return_feed_key(id);
    // Disconnection wins over routing: a routed site that is not connected is Offline; a
    // connected, routed site is Live; a connected site with no route is Standby.
    site.status = !connections.is_connected(id) ? LinkStatus::Offline
                  : routed.contains(id)         ? LinkStatus::Live
                                                : LinkStatus::Standby;
    site.ingest_traffic = traffic.get(id);
    site.return_traffic = traffic.get(return_key);
    site.ingest_diagnostics = diagnostics.get(id);
    site.return_diagnostics = diagnostics.get(return_key);
    site.ingest_srt_stats = srt_stats.get(id);
    site.return_srt_stats = srt_stats.get(return_key);
    site.peplink_device_sn = links.device_for_site(id);
    site.return_slate = on_air.on_slate(return_key);
  }

  for (auto& station : config.stations) {
    const std::string& id = station.id;
    // Slots are numbered 1 to 3 while the lists are 0-based, so slot n sits at index n-1
    // throughout.
    const std::string keys[3] = {slot_push_key({id, 1}), slot_push_key({id, 2}), slot_push_key({id, 3})};
    // Reset first, so a slot whose push is not connected stays Offline with empty figures.
    station.slot_status.assign(3, LinkStatus::Offline);
    station.slot_traffic.assign(3, RelayTraffic{});
    station.slot_diagnostics.assign(3, EndpointDiagnosticsEntry{});
    station.slot_srt_stats.assign(3, std::nullopt);
    for (std::uint32_t n = 1; n <= 3; ++n) {
      const std::string& key = keys[n - 1];
      if (connections.is_connected(key)) {
        const auto route = config.routes.find(DestinationId{id, n});
        // A connected slot with no route, or with a route to an empty feed, is Standby; only a
        // slot given a real feed is Live.
        const bool fed = route != config.routes.end() && !route->second.is_none();
        station.slot_status[n - 1] = fed ? LinkStatus::Live : LinkStatus::Standby;
      }
    }
    for (int n = 0; n < 3; ++n) station.slot_traffic[n] = traffic.get(keys[n]);
    const std::string program_out = program_out_key(id);
    station.program_out_connected = connections.is_connected(program_out);
    station.program_out_traffic = traffic.get(program_out);
    station.dest_traffic = traffic.get(output_key(id));
    for (int n = 0; n < 3; ++n) station.slot_diagnostics[n] = diagnostics.get(keys[n]);
    station.program_out_diagnostics = diagnostics.get(program_out);
    for (int n = 0; n < 3; ++n) station.slot_srt_stats[n] = srt_stats.get(keys[n]);
    station.program_out_srt_stats = srt_stats.get(program_out);
    station.slot_slate.assign(3, false);
    for (int n = 0; n < 3; ++n) station.slot_slate[n] = on_air.on_slate(keys[n]);
    const std::string output = output_key(id);
    station.dest_feed = on_air.feed(output);
    station.dest_diagnostics = diagnostics.get(output);
  }
  return config;
}

MatrixState build_state_snapshot(MatrixState config, const AppState& state) {
  return build_state_snapshot(std::move(config), state.telemetry, state.peplink_links);
}

// Takes the state by value, so masking never touches the caller's copy.
Expected<std::string, ConfigError> state_text(MatrixState state) {
  mask_passphrases(state);
  return serialize_matrix_state(state);
}

HttpResponse get_state(const AppState& state) {
  // The configuration lock is the outer one; each table takes its own read
  // lock for one lookup inside it.
  MatrixState snapshot =
      state.config->read([&](const MatrixState& config) { return build_state_snapshot(config, state); });
  auto text = state_text(std::move(snapshot));
  // A serialization failure answers 500 with the error's text instead of JSON.
  if (!text) return plain_text_response(http::status::internal_server_error, text.error().display());
  return json_response(http::status::ok, std::move(*text));
}

Expected<void, ConfigError> persist_and_broadcast(const AppState& state) {
  // The copy and its place in the order are taken together under the lock;
  // the file is written after it is released, so writers of the
  // configuration never wait for the disk.
  std::uint64_t sequence = 0;
  MatrixState copy = state.config->read([&](const MatrixState& config) {
    // The stamp is taken inside the read lock, so sequences follow the order in which copies were
    // made; ConfigSaver can then tell which of two copies is older.
    sequence = state.config_saver->stamp();
    return config;
  });
  auto saved = state.config_saver->save(copy, sequence);
  if (!saved) return unexpected(std::move(saved).error());
  // A superseded copy is not broadcast: the later one that holds its change
  // is.
  if (*saved == ConfigSaver::Outcome::Written) broadcast_state(state, std::move(copy));
  return {};
}

boost::asio::awaitable<Expected<void, ConfigError>> persist_and_broadcast_async(AppState state) {
  // The pool is taken out before `state` is moved into the job, because reading
  // state.blocking_pool afterwards would read a moved-from object.
  auto pool = state.blocking_pool;
  auto save = [state = std::move(state)] { return persist_and_broadcast(state); };
  co_return co_await run_blocking(*pool, std::move(save));
}

boost::asio::awaitable<HttpResponse> saved_or_error(AppState state) {
  auto saved = co_await persist_and_broadcast_async(std::move(state));
  if (!saved) co_return ApiError(saved.error()).to_response();
  co_return no_content();
}

void broadcast_state(const AppState& state, MatrixState config) {
  // A snapshot that fails to serialize is dropped without notice, and the next heartbeat tries
  // again.
  auto text = state_text(build_state_snapshot(std::move(config), state));
  if (text) state.state_tx.send(std::move(*text));
}

std::string stored_state_text(const AppState& state) {
  // No snapshot is built here, so the run-time members are as stored, not filled from the live
  // tables.
  auto text = state_text(state.config->copy());
  return text ? std::move(*text) : std::string();
}

boost::asio::awaitable<void> run_status_heartbeat(AppState state) {
  // Deadlines are absolute: `next` advances 2 s at a time from the start, so time spent
  // broadcasting does not stretch the period. Example: starting at t, pushes go out at t, t+2 and
  // t+4; if a broadcast overruns a deadline, the next wait ends at once.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    broadcast_state(state, state.config->copy());
    next += std::chrono::seconds(2);
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace vantorelle
