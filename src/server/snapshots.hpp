#pragma once
// The state the dashboard sees: the configuration with its run-time members
// filled in from the live tables, served on GET /api/state, broadcast after
// every saved change and every 2 s. SRT passphrases never leave in clear.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "server/app_state.hpp"
#include "server/http_message.hpp"

namespace vantorelle {

// A copy of `config` whose site and station run-time members are refilled
// from the tables; the three slot lists always hold three entries.
MatrixState build_state_snapshot(MatrixState config, const RelayTelemetry& telemetry, const PeplinkLinks& links);
MatrixState build_state_snapshot(MatrixState config, const AppState& state);

// The compact text of a state as it may leave the process: passphrases masked.
Expected<std::string, ConfigError> state_text(MatrixState state);

// GET /api/state: the snapshot, built under the configuration's read lock.
HttpResponse get_state(const AppState& state);

// Copies the configuration under the read lock, then, with the lock
// released, saves app_config.json through the state's ConfigSaver (in the
// order the copies were taken) and broadcasts a snapshot of what was saved.
// A failed save broadcasts nothing; the change stays in memory and the next
// heartbeat shows it. A copy already superseded by a later saved one is
// neither written nor broadcast, and counts as saved.
Expected<void, ConfigError> persist_and_broadcast(const AppState& state);
// The same on the blocking pool, for handlers: the write and its flushes to
// disk can stall, and a runtime worker must not wait for them.
boost::asio::awaitable<Expected<void, ConfigError>> persist_and_broadcast_async(AppState state);
// persist_and_broadcast_async, answered: 204, or the save's error.
boost::asio::awaitable<HttpResponse> saved_or_error(AppState state);

// Builds the snapshot of `config` (no lock held) and sends it to every
// websocket connection; a failure to build or send is ignored.
void broadcast_state(const AppState& state, MatrixState config);

// The first text of a websocket connection: the configuration as held in
// memory (its stored run-time members), masked; empty if it cannot be built.
std::string stored_state_text(const AppState& state);

// The 2-second state push: broadcasts at once, then every 2 s, until aborted.
boost::asio::awaitable<void> run_status_heartbeat(AppState state);

}  // namespace vantorelle
