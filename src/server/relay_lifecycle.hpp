#pragma once
// Starting and stopping the relay engine's long-running work on behalf of
// the HTTP side: the always-on tasks at start-up, one relay set per station,
// one ingest per site, and the slate.
//
// A request changes an id's relays only through the operations at the end
// of this file, which bring them in line with the configuration one change
// at a time per id (see there); the ones before them are their parts, and
// start-up's, which runs before any request is served.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "config/model.hpp"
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

// A station's relays again on the station as it now stands (new ports or SRT
// settings): the connection flags of its slot pushes and program-out pull
// and its thumbnail file cleared, then spawn_station_relays with Restart. Never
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

// One change at a time per id. Each operation below takes the id's turn
// (AppState::relay_turns) for its whole span and reads the site or station
// from the configuration under it, doing nothing for one that is gone. A
// delete holds the turn from the stop of the id's relays, through the wait
// for their end and the forgetting of their figures, to the id's removal
// from the configuration. So a start or restart that met a delete either
// ran before it, and its relays are stopped with the others, or comes after
// it and finds the id gone: once a delete has answered, nothing of the id
// runs, and an id added again starts only relays of its own, on figures of
// its own, never racing a predecessor for a port. The turn is never held
// across a configuration save.

// The station's relays on the station as the configuration now holds it:
// started (Start: spawn_station_relays) or started afresh (Restart:
// restart_station_relays); nothing when the station is gone.
boost::asio::awaitable<void> align_station_relays(AppState state, std::string station_id, Launch launch);

// Deletes the station: every relay and the thumbnail of the id stopped and
// awaited, the thumbnail file and connection flags cleared, the relays'
// diagnostics and SRT statistics forgotten, then remove_station. All that
// happens before the station is looked for, so StationNotFound comes after.
boost::asio::awaitable<Expected<void, ConfigError>> delete_station_with_relays(AppState state,
                                                                               std::string station_id);

// The site's ingest and thumbnail started on the site as the configuration
// holds it: SiteNotFound when it holds none; AlreadyRunning or Forbidden as
// start_source, and then no thumbnail.
boost::asio::awaitable<Expected<void, ApiError>> start_site_ingest(AppState state, std::string site_id);

// While the site's ingest runs, the ingest started afresh on the site as it
// now stands (start_source with Restart); the thumbnail is left alone.
// SiteNotFound when the site is gone.
boost::asio::awaitable<Expected<void, ApiError>> restart_site_ingest(AppState state, std::string site_id);

// The site's ingest and thumbnail stopped and its connection flag cleared;
// completes once both have ended. NotFound when no ingest is listed (and
// then nothing is touched).
boost::asio::awaitable<Expected<void, NamedTaskError>> stop_site_ingest(AppState state, std::string site_id);

// Deletes the site: remove_site, then its ingest, its return feed (every
// receiver connected to it) and both their thumbnails stopped and awaited,
// the thumbnail files removed, the telemetry of the site and of its return
// feed forgotten, its Peplink device forgotten. The clearing happens for an
// id no site has too; its SiteNotFound is returned after it.
boost::asio::awaitable<Expected<void, ConfigError>> delete_site_with_ingest(AppState state, std::string site_id);

}  // namespace vantorelle
