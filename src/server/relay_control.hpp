#pragma once
// Starting and stopping the relay engine's long-running work on behalf of
// the HTTP side: the always-on tasks at start-up, one relay set per station,
// one ingest per site, the slate and its picture.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"

namespace vantorelle {

// In order: the return multiplexer, the built-in slate picture when missing,
// the slate, the state heartbeat, every station's relays, then every site's
// ingest and thumbnail. Start errors are dropped.
void start_background_services(const AppState& state);

// Starts the station's relays by its protocol; a key still running is
// skipped. SRT: three slot pushes, the program-out thumbnail, the
// program-out pull. UDP, RTMP, RIST: the single output when the station has
// a destination port. NDI: the NDI output.
void spawn_station_relays(const AppState& state, const Destination& station);

// Stops every relay of the station, its thumbnail process and file, and
// clears the connection flags of its slot pushes and program-out pull.
void stop_station_relays(const AppState& state, const std::string& station_id);

// stop_station_relays, then waits until every stopped relay has really ended
// (its sockets closed, its children reaped), so that a restart never races
// its predecessor for a port.
boost::asio::awaitable<void> stop_station_relays_and_wait(AppState state, std::string station_id);

// Stops the site's ingest and waits until it has really ended.
boost::asio::awaitable<void> stop_source_and_wait(AppState state, std::string site_id);

// Starts the site's ingest by its protocol under the site id: AlreadyRunning
// while it still runs; Forbidden for an NDI site without NDI discovery.
Expected<void, ApiError> start_source(const AppState& state, Source site);

// Starts the thumbnail process of a site's feed; errors are dropped.
void start_site_thumbnail(const AppState& state, const Source& site);

// The built-in standby picture (1920x1080 PNG).
std::string_view builtin_slate_image();
std::filesystem::path slate_image_path();
// Writes the built-in picture when slate-image.png is missing.
Expected<void, std::string> ensure_default_slate_image();
// Writes the built-in picture over slate-image.png.
Expected<void, std::string> write_default_slate_image();
// Stops the slate task and starts a new one on the picture now on disk.
void restart_slate(const AppState& state);

// An id from a request path that may not reach a task, process or file: one
// that is not a single plain file-name component ("/", "\", ":", ".."), that
// holds a NUL or control character, or that names one of the gateway's
// internal task keys ("slate", "status_heartbeat", "return_multiplexer",
// "peplink_poll", "push_...", "program_out_...", "output_...", "return_...").
bool is_refused_path_id(std::string_view id);

}  // namespace vantorelle
