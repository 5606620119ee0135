#pragma once
// Starting and stopping the relay engine's long-running work on behalf of
// the HTTP side: the always-on tasks at start-up, one relay set per station,
// one ingest per site, and the slate.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"

namespace vantorelle {

// In order: the return multiplexer, the built-in slate picture when missing,
// the slate, the state heartbeat, every station's relays, then every site's
// ingest and thumbnail. Start errors are dropped.
void start_background_services(const AppState& state);

// How a relay key is started: Start skips a key whose task still runs;
// Restart replaces it through NamedTaskRegistry::restart, so the new task
// runs once the old one has ended (its port freed, its children reaped).
enum class Launch { Start, Restart };

// Starts the station's relays by its protocol. SRT: three slot pushes, the
// program-out thumbnail, the program-out pull. UDP, RTMP, RIST: the single
// output when the station has a destination port. NDI: the NDI output. With
// Restart, the keys (and the thumbnail) the station no longer runs are
// stopped.
void spawn_station_relays(const AppState& state, const Destination& station, Launch launch = Launch::Start);

// Stops every relay of the station, its thumbnail process and file, and
// clears the connection flags of its slot pushes and program-out pull.
void stop_station_relays(const AppState& state, const std::string& station_id);

// stop_station_relays, then waits until every stopped relay has really ended
// (its sockets closed, its children reaped).
boost::asio::awaitable<void> stop_station_relays_and_wait(AppState state, std::string station_id);

// A station's relays again on the station as it now stands (new ports or SRT
// settings): the connection flags and thumbnail file cleared as
// stop_station_relays does, then spawn_station_relays with Restart. Never
// waits, and no new relay starts before its predecessor has ended.
void restart_station_relays(const AppState& state, const Destination& station);

// Starts the site's ingest by its protocol under the site id: AlreadyRunning
// while it still runs (Start only); Forbidden for an NDI site without NDI
// discovery.
Expected<void, ApiError> start_source(const AppState& state, Source site, Launch launch = Launch::Start);

// Starts the thumbnail process of a site's feed; errors are dropped.
void start_site_thumbnail(const AppState& state, const Source& site);

// Brings the picture now on disk on air: tells the slate task, which keeps
// the old picture on air until the new one sends (slate.hpp), and starts the
// task when it is not running. One task publishes the slate group, so two
// encoders never share it; of concurrent changes the last one's picture is
// the one left on air.
void restart_slate(const AppState& state);

}  // namespace vantorelle
