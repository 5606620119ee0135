// What each relay key runs, and how a station's relays stop: the bodies
// behind the start-up routine, a station's relay set, a site's ingest, and
// the slate.

#include "server/relay_lifecycle.hpp"

#include "config/destinations.hpp"
#include "config/operations.hpp"
#include "peplink/peer_match.hpp"
#include "server/path_ids.hpp"
#include "server/slate_picture.hpp"
#include "server/snapshots.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/ingest.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/ndi_ingest.hpp"
#include "srt_relay/ndi_output.hpp"
#include "srt_relay/output.hpp"
#include "srt_relay/return_feed.hpp"
#include "srt_relay/slate.hpp"
#include "srt_relay/thumbnails.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vantorelle {

namespace {

// What every relay is given: the state's tables, events and configuration,
// the Parts' timings, and the Peplink match for new ingest peers.
RelayContext relay_context(const AppState& state) {
  RelayContext context;
  context.telemetry = state.telemetry;
  context.events = state.events;
  context.config = state.config;
  context.data_folder = state.data_folder;
  context.peer_identified =
      peplink_peer_identifier(state.peplink, state.peplink_links, state.events, state.blocking_pool);
  return context;
}

// What the NDI relays are given: the process's NDI runtime and the pool
// their captures and sends block on.
NdiRelayLinks ndi_links(const AppState& state) {
  NdiRelayLinks links;
  links.blocking_pool = state.blocking_pool;
  return links;
}

// Starts or restarts one key; a refused start is reported, a restart never is.
Expected<void, NamedTaskError> launch_key(NamedTaskRegistry& sessions, Launch launch, const std::string& key,
                                          boost::asio::awaitable<void> body) {
  if (launch == Launch::Start) return sessions.start(key, std::move(body));
  sessions.restart(key, std::move(body));
  return {};
}

}  // namespace

void start_background_services(const AppState& state) {
  NamedTaskRegistry sessions = state.sessions;
  (void)sessions.start(std::string(kReturnMultiplexerKey),
                       return_multiplexer(relay_context(state), state.thumbnails, sessions));
  (void)ensure_default_slate_image(state.data_folder);
  (void)sessions.start("slate", slate_generator(state.data_folder, state.slate_changes));
  (void)sessions.start("status_heartbeat", run_status_heartbeat(state));

  const auto stations = state.config->read([](const MatrixState& c) { return c.stations; });
  for (const auto& station : stations) spawn_station_relays(state, station);

  const auto sites = state.config->read([](const MatrixState& c) { return c.remote_sites; });
  for (const auto& [id, site] : sites) {
    (void)start_source(state, site);
    start_site_thumbnail(state, site);
  }
}

void spawn_station_relays(const AppState& state, const Destination& station, Launch launch) {
  NamedTaskRegistry sessions = state.sessions;
  std::vector<std::string> launched;
  auto start = [&](const std::string& key, boost::asio::awaitable<void> body) {
    launched.push_back(key);
    (void)launch_key(sessions, launch, key, std::move(body));
  };
  switch (station.protocol) {
    case Protocol::Srt: {
      for (std::uint32_t n = 1; n <= 3; ++n) {
        auto inputs = slot_push_inputs(station, n, relay_context(state));
        const std::string key = slot_push_key(inputs.slot);
        start(key, slot_push_task(std::move(inputs)));
      }
      if (launch == Launch::Start) {
        (void)start_thumbnail_process(state.thumbnails, station.id, MulticastGroup::program_out(station.index));
      } else {
        restart_thumbnail_process(state.thumbnails, station.id, MulticastGroup::program_out(station.index));
      }
      start(program_out_key(station.id), program_out_pull(ProgramOutInputs{station, relay_context(state)}));
      break;
    }
    case Protocol::UdpMpegTs:
      if (auto inputs = udp_output_inputs(station, relay_context(state))) {
        start(output_key(station.id), udp_output_task(std::move(*inputs)));
      }
      break;
    case Protocol::Rtmp:
      if (station.dest_port) {
        start(output_key(station.id),
              run_ffmpeg_output_bridge(station.id,
                                       rtmp_output_args(station.host, *station.dest_port, station.output_path()),
                                       relay_context(state)));
      }
      break;
    case Protocol::Rist:
      if (station.dest_port) {
        start(output_key(station.id),
              run_ffmpeg_output_bridge(station.id, rist_output_args(station.host, *station.dest_port),
                                       relay_context(state)));
      }
      break;
    case Protocol::Ndi:
      start(output_key(station.id), ndi_output_supervisor(station, relay_context(state), ndi_links(state)));
      break;
  }
  if (launch == Launch::Restart) {
    // What the station ran before and does not run now stops.
    for (const auto& key : station_relay_keys(station.id)) {
      if (std::find(launched.begin(), launched.end(), key) == launched.end()) (void)sessions.stop(key);
    }
    if (station.protocol != Protocol::Srt) (void)stop_thumbnail_process(state.thumbnails, station.id);
  }
}

Expected<void, ApiError> start_source(const AppState& state, Source site, Launch launch) {
  const std::string key = site.id;
  boost::asio::awaitable<void> ingest;
  switch (site.protocol) {
    case Protocol::Srt:
      ingest = srt_source_ingest(std::move(site), relay_context(state));
      break;
    case Protocol::UdpMpegTs:
      ingest = udp_source_ingest(std::move(site), relay_context(state));
      break;
    case Protocol::Rtmp:
      ingest = rtmp_source_ingest(std::move(site), relay_context(state));
      break;
    case Protocol::Rist:
      ingest = rist_source_ingest(std::move(site), relay_context(state));
      break;
    case Protocol::Ndi: {
      if (!state.ndi) {
        return unexpected(ApiError::forbidden("NDI isn't available on this install (discovery failed to initialize)"));
      }
      NdiSourceLookup lookup = [ndi = state.ndi](std::string_view name) { return ndi->find_source(name); };
      ingest = ndi_source_ingest(std::move(site), relay_context(state), std::move(lookup), ndi_links(state));
      break;
    }
  }
  NamedTaskRegistry sessions = state.sessions;
  if (auto started = launch_key(sessions, launch, key, std::move(ingest)); !started) {
    return unexpected(ApiError(started.error()));
  }
  return {};
}

void start_site_thumbnail(const AppState& state, const Source& site) {
  (void)start_thumbnail_process(state.thumbnails, site.id, MulticastGroup::site(site.index));
}

void restart_slate(const AppState& state) {
  // The running slate brings the new picture up beside the old one and
  // switches between two datagrams; restarting the task would take the
  // slate off air until the new picture is encoded. A slate task that is
  // not running starts afresh.
  state.slate_changes->picture_changed();
  NamedTaskRegistry sessions = state.sessions;
  (void)sessions.start("slate", [folder = state.data_folder, changes = state.slate_changes] {
    return slate_generator(folder, changes);
  });
}

namespace {

// The connection flags of the slot pushes and program-out pull, and the
// thumbnail file, as a stop leaves them.
void clear_station_traces(const AppState& state, const std::string& station_id) {
  for (const auto& key : srt_station_relay_keys(station_id)) state.telemetry.tracker.set_connected(key, false);
  if (is_plain_file_name(station_id)) {
    std::error_code ec;
    std::filesystem::remove(state.thumbnails.dir / (station_id + ".jpg"), ec);
  }
}

}  // namespace

void restart_station_relays(const AppState& state, const Destination& station) {
  clear_station_traces(state, station.id);
  spawn_station_relays(state, station, Launch::Restart);
}

namespace {

// Stops every relay and the thumbnail of the station (whatever its
// protocol) and completes once they have all ended: their sockets closed,
// their children reaped.
boost::asio::awaitable<void> stop_station_relays(const AppState& state, const std::string& station_id) {
  NamedTaskRegistry sessions = state.sessions;
  std::vector<TaskHandle> ending;
  for (const auto& key : station_relay_keys(station_id)) {
    if (auto taken = sessions.take(key)) ending.push_back(std::move(*taken));
  }
  if (auto taken = stop_thumbnail_process(state.thumbnails, station_id)) ending.push_back(std::move(*taken));
  clear_station_traces(state, station_id);
  for (const auto& task : ending) co_await task.finished();
  // Its thumbnail's FFmpeg may have written the picture once more between
  // the stop and its end.
  clear_station_traces(state, station_id);
}

// How long a delete waits for libsrt to let go of a site's port (it takes
// about 4 s after the listener's close); past it, whatever holds the port
// is no relay of the site.
constexpr std::chrono::seconds kPortReleaseLimit{15};

std::optional<Destination> station_in_config(const AppState& state, const std::string& id) {
  return state.config->read([&](const MatrixState& c) -> std::optional<Destination> {
    const auto it = std::find_if(c.stations.begin(), c.stations.end(), [&](const Destination& d) { return d.id == id; });
    if (it == c.stations.end()) return std::nullopt;
    return *it;
  });
}

std::optional<Source> site_in_config(const AppState& state, const std::string& id) {
  return state.config->read([&](const MatrixState& c) -> std::optional<Source> {
    const auto it = c.remote_sites.find(id);
    if (it == c.remote_sites.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

boost::asio::awaitable<void> align_station_relays(AppState state, std::string station_id, Launch launch) {
  const auto turn = co_await state.relay_turns.lock(station_id);
  const auto station = station_in_config(state, station_id);
  if (!station) co_return;
  if (launch == Launch::Start) {
    spawn_station_relays(state, *station);
  } else {
    restart_station_relays(state, *station);
  }
}

boost::asio::awaitable<Expected<void, ConfigError>> delete_station_with_relays(AppState state,
                                                                               std::string station_id) {
  const auto turn = co_await state.relay_turns.lock(station_id);
  co_await stop_station_relays(state, station_id);
  for (const auto& key : station_relay_keys(station_id)) state.telemetry.forget(key);
  co_return state.config->write([&](MatrixState& c) { return remove_station(c, station_id); });
}

boost::asio::awaitable<Expected<void, ApiError>> start_site_ingest(AppState state, std::string site_id) {
  const auto turn = co_await state.relay_turns.lock(site_id);
  const auto site = site_in_config(state, site_id);
  if (!site) co_return unexpected(ApiError(ConfigError::site_not_found(site_id)));
  if (auto started = start_source(state, *site); !started) co_return started;
  start_site_thumbnail(state, *site);
  co_return Expected<void, ApiError>{};
}

boost::asio::awaitable<Expected<void, ApiError>> restart_site_ingest(AppState state, std::string site_id) {
  const auto turn = co_await state.relay_turns.lock(site_id);
  NamedTaskRegistry sessions = state.sessions;
  if (!sessions.is_running(site_id)) co_return Expected<void, ApiError>{};
  const auto site = site_in_config(state, site_id);
  if (!site) co_return unexpected(ApiError(ConfigError::site_not_found(site_id)));
  // The new listener binds only once the old one has let go of the port.
  co_return start_source(state, *site, Launch::Restart);
}

boost::asio::awaitable<Expected<void, NamedTaskError>> stop_site_ingest(AppState state, std::string site_id) {
  const auto turn = co_await state.relay_turns.lock(site_id);
  NamedTaskRegistry sessions = state.sessions;
  auto ingest = sessions.take(site_id);
  if (!ingest) co_return unexpected(std::move(ingest).error());
  auto thumbnail = stop_thumbnail_process(state.thumbnails, site_id);
  state.telemetry.tracker.set_connected(site_id, false);
  co_await ingest->finished();
  if (thumbnail) co_await thumbnail->finished();
  co_return Expected<void, NamedTaskError>{};
}

boost::asio::awaitable<Expected<void, ConfigError>> delete_site_with_ingest(AppState state, std::string site_id) {
  const auto turn = co_await state.relay_turns.lock(site_id);
  const auto site = site_in_config(state, site_id);
  // The site leaves the configuration first, so that no receiver calling
  // for its return feed is matched to it any more; what it ran is stopped
  // after, whether or not it was configured.
  auto removed = state.config->write([&](MatrixState& c) { return remove_site(c, site_id); });
  NamedTaskRegistry sessions = state.sessions;
  // The ingest and the return feed (every receiver connected to it) have
  // ended before their telemetry is forgotten, so they cannot write any of
  // it back, and a site added again under the id shows none of it; the
  // thumbnails' FFmpeg are gone before their pictures are removed, so they
  // cannot write them once more afterwards.
  const std::string return_key = return_feed_key(site_id);
  auto ingest = sessions.take(site_id);
  auto thumbnail = stop_thumbnail_process(state.thumbnails, site_id);
  auto return_feed = sessions.take(return_key);
  auto return_thumbnail = stop_thumbnail_process(state.thumbnails, return_key);
  for (auto* task : {&ingest, &return_feed}) {
    if (*task) co_await (*task)->finished();
  }
  for (auto* child : {&thumbnail, &return_thumbnail}) {
    if (*child) co_await (*child)->finished();
  }
  if (site) co_await ingest_port_released(*site, kPortReleaseLimit);
  std::error_code ignored;
  std::filesystem::remove(state.thumbnails.dir / (site_id + ".jpg"), ignored);
  std::filesystem::remove(state.thumbnails.dir / (return_key + ".jpg"), ignored);
  state.telemetry.forget(site_id);
  state.telemetry.forget(return_key);
  state.peplink_links.remove(site_id);
  co_return removed;
}

}  // namespace vantorelle
