/*
 * Starts the background services by handing a status heartbeat to the session registry.
 */
#include "server/startup.hpp"

#include "server/snapshots.hpp"

namespace vantorelle {

void start_background_services(const AppState& state) {
  NamedTaskRegistry sessions = state.sessions;
  (void)sessions.start("status_heartbeat", run_status_heartbeat(state));
}

}  // namespace vantorelle
