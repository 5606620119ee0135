#pragma once
// Starting the background services once the application state exists.

#include "server/app_state.hpp"

namespace vantorelle {

// Starts, in order, what the gateway runs in the background under the
// named-task registry. Start errors are ignored; nothing is reported back.
void start_background_services(const AppState& state);

}  // namespace vantorelle
