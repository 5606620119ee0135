// What each relay key runs: the bodies behind the start-up routine, a
// station's relay set, a site's ingest, and the slate.

#include "peplink/peer_match.hpp"
#include "server/relay_control.hpp"
#include "server/snapshots.hpp"
#include "srt_relay/ffmpeg_bridge.hpp"
#include "srt_relay/ingest.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/output.hpp"
#include "srt_relay/return_feed.hpp"
#include "srt_relay/slate.hpp"
#include "srt_relay/thumbnails.hpp"

namespace vantorelle {

namespace {

// What every relay is given: the state's tables, events and configuration,
// the Parts' timings, and the Peplink match for new ingest peers.
RelayContext relay_context(const AppState& state) {
  // A fresh RelayContext is built on each call. Every relay task started below receives its own
  // one, filled from the handles held in AppState.
  RelayContext context;
  context.telemetry = RelayTelemetry{state.connections, state.traffic, state.diagnostics, state.srt_stats};
  context.events = state.events;
  context.config = state.config;
  context.peer_identified =
      peplink_peer_identifier(state.peplink, state.peplink_links, state.events, state.blocking_pool);
  return context;
}

}  // namespace

void start_background_services(const AppState& state) {
  NamedTaskRegistry sessions = state.sessions;
  (void)sessions.start(std::string(kReturnMultiplexerKey),
                       return_multiplexer(relay_context(state), state.thumbnails, sessions));
  (void)ensure_default_slate_image();
  (void)sessions.start("slate", slate_generator());
  (void)sessions.start("status_heartbeat", run_status_heartbeat(state));

  // The lambda returns the stations by value, so the loop works on a copy and does not call
  // spawn_station_relays from inside config->read.
  const auto stations = state.config->read([](const MatrixState& c) { return c.stations; });
  for (const auto& station : stations) spawn_station_relays(state, station);

  const auto sites = state.config->read([](const MatrixState& c) { return c.remote_sites; });
  // The thumbnail starts even when start_source fails, because that result is discarded.
  for (const auto& [id, site] : sites) {
    (void)start_source(state, site);
    start_site_thumbnail(state, site);
  }
}

// Each protocol starts its relays under keys derived from the station id or slot. Every start
// result is discarded.
void spawn_station_relays(const AppState& state, const Destination& station) {
  NamedTaskRegistry sessions = state.sessions;
  switch (station.protocol) {
    case Protocol::Srt: {
      // Slots 1 to 3. The key comes from inputs.slot, as set by slot_push_inputs, not from n
      // directly.
      for (std::uint32_t n = 1; n <= 3; ++n) {
        auto inputs = slot_push_inputs(station, n, relay_context(state));
        // The key is computed before inputs is moved into the task, because the move leaves inputs
        // unusable.
        const std::string key = slot_push_key(inputs.slot);
        (void)sessions.start(key, slot_push_task(std::move(inputs)));
      }
      (void)start_thumbnail_process(state.thumbnails, station.id, MulticastGroup::program_out(station.index));
      (void)sessions.start(program_out_key(station.id),
                           program_out_pull(ProgramOutInputs{station, relay_context(state)}));
      break;
    }
    case Protocol::UdpMpegTs:
      // udp_output_inputs can return nothing, and then no UDP output task starts.
      if (auto inputs = udp_output_inputs(station, relay_context(state))) {
        (void)sessions.start(output_key(station.id), udp_output_task(std::move(*inputs)));
      }
      break;
    case Protocol::Rtmp:
      // RTMP and RIST start their ffmpeg output bridge only when dest_port is set; otherwise no
      // output runs.
      if (station.dest_port) {
        (void)sessions.start(output_key(station.id),
                             run_ffmpeg_output_bridge(station.id,
                                                      rtmp_output_args(station.host, *station.dest_port,
                                                                       station.output_path()),
                                                      relay_context(state)));
      }
      break;
    case Protocol::Rist:
      if (station.dest_port) {
        (void)sessions.start(output_key(station.id),
                             run_ffmpeg_output_bridge(station.id, rist_output_args(station.host, *station.dest_port),
                                                      relay_context(state)));
      }
      break;
    case Protocol::Ndi:
      // NDI outputs are not carried by this build.
      break;
  }
}

// The key is copied from site.id first, because each branch moves site into its ingest task.
Expected<void, ApiError> start_source(const AppState& state, Source site) {
  NamedTaskRegistry sessions = state.sessions;
  const std::string key = site.id;
  Expected<void, NamedTaskError> started;
  switch (site.protocol) {
    case Protocol::Srt:
      started = sessions.start(key, srt_source_ingest(std::move(site), relay_context(state)));
      break;
    case Protocol::UdpMpegTs:
      started = sessions.start(key, udp_source_ingest(std::move(site), relay_context(state)));
      break;
    case Protocol::Rtmp:
      started = sessions.start(key, rtmp_source_ingest(std::move(site), relay_context(state)));
      break;
    case Protocol::Rist:
      started = sessions.start(key, rist_source_ingest(std::move(site), relay_context(state)));
      break;
    case Protocol::Ndi:
      // The Forbidden answer is returned before any task is started.
      if (!state.ndi) {
        return unexpected(ApiError::forbidden("NDI isn't available on this install (discovery failed to initialize)"));
      }
      // NDI ingests are not carried by this build.
      break;
  }
  // A registry refusal, such as a key that is still running, is turned into the ApiError the
  // caller returns.
  if (!started) return unexpected(ApiError(started.error()));
  return {};
}

// The site's thumbnail reads the multicast group chosen by the site's index, under the site id.
void start_site_thumbnail(const AppState& state, const Source& site) {
  (void)start_thumbnail_process(state.thumbnails, site.id, MulticastGroup::site(site.index));
}

// Stops the task keyed "slate", then starts a new slate_generator under the same key. Both results
// are discarded.
void restart_slate(const AppState& state) {
  NamedTaskRegistry sessions = state.sessions;
  (void)sessions.stop("slate");
  (void)sessions.start("slate", slate_generator());
}

}  // namespace vantorelle
