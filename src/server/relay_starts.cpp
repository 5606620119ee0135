#include "server/relay_control.hpp"
#include "server/snapshots.hpp"

namespace vantorelle {

void start_background_services(const AppState& state) {
  NamedTaskRegistry sessions = state.sessions;
  (void)ensure_default_slate_image();
  (void)sessions.start("status_heartbeat", run_status_heartbeat(state));
}

void spawn_station_relays(const AppState&, const Destination&) {}

Expected<void, ApiError> start_source(const AppState& state, Source site) {
  if (site.protocol == Protocol::Ndi && !state.ndi) {
    return unexpected(ApiError::forbidden("NDI isn't available on this install (discovery failed to initialize)"));
  }
  return {};
}

void start_site_thumbnail(const AppState&, const Source&) {}

void restart_slate(const AppState&) {}

}  // namespace vantorelle
