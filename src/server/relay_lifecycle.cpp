// What each relay key runs, and how a station's relays stop: the bodies
// behind the start-up routine, a station's relay set, a site's ingest, and
// the slate.

#include "server/relay_lifecycle.hpp"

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

void stop_station_relays(const AppState& state, const std::string& station_id) {
  NamedTaskRegistry sessions = state.sessions;
  for (const auto& key : srt_station_relay_keys(station_id)) (void)sessions.stop(key);
  (void)stop_thumbnail_process(state.thumbnails, station_id);
  clear_station_traces(state, station_id);
  (void)sessions.stop(output_key(station_id));
}

boost::asio::awaitable<void> stop_station_relays_and_wait(AppState state, std::string station_id) {
  std::vector<TaskHandle> stopping;
  for (const auto& key : station_relay_keys(station_id)) stopping.push_back(state.sessions.handle(key));
  NamedTaskRegistry thumbnails = state.thumbnails.processes;
  stopping.push_back(thumbnails.handle(thumbnail_process_name(station_id)));
  stop_station_relays(state, station_id);
  for (const auto& task : stopping) {
    if (task) co_await task.finished();
  }
  // Its thumbnail's FFmpeg may have written the picture once more between
  // the stop and its end.
  clear_station_traces(state, station_id);
}

void restart_station_relays(const AppState& state, const Destination& station) {
  clear_station_traces(state, station.id);
  spawn_station_relays(state, station, Launch::Restart);
}

}  // namespace vantorelle
