#include "server/relay_control.hpp"
#include "server/snapshots.hpp"
#include "srt_relay/ingest.hpp"

namespace vantorelle {

void start_background_services(const AppState& state) {
  NamedTaskRegistry sessions = state.sessions;
  (void)ensure_default_slate_image();
  (void)sessions.start("status_heartbeat", run_status_heartbeat(state));
}

void spawn_station_relays(const AppState&, const Destination&) {}

Expected<void, ApiError> start_source(const AppState& state, Source site) {
  NamedTaskRegistry sessions = state.sessions;
  const std::string key = site.id;
  Expected<void, NamedTaskError> started;
  switch (site.protocol) {
    case Protocol::Srt:
      started = sessions.start(key, srt_source_ingest(std::move(site), state.connections, state.events, state.traffic,
                                                      state.diagnostics, state.srt_stats, state.peplink,
                                                      state.peplink_links));
      break;
    case Protocol::UdpMpegTs:
      started = sessions.start(key, udp_source_ingest(std::move(site), state.connections, state.events, state.traffic,
                                                      state.diagnostics, state.peplink, state.peplink_links));
      break;
    case Protocol::Ndi:
      if (!state.ndi) {
        return unexpected(ApiError::forbidden("NDI isn't available on this install (discovery failed to initialize)"));
      }
      break;
    default:
      break;
  }
  if (!started) return unexpected(ApiError(started.error()));
  return {};
}

void start_site_thumbnail(const AppState&, const Source&) {}

void restart_slate(const AppState&) {}

}  // namespace vantorelle
