#pragma once
// Builds the application state that start-up hands to the HTTP handlers and
// the background services.

#include <filesystem>
#include <memory>
#include <system_error>

#include "common/expected.hpp"
#include "common/outside_services.hpp"
#include "config/model.hpp"
#include "server/app_state.hpp"

namespace vantorelle {

class Runtime;

// Creates the task registry, the thumbnail service (its own registry,
// `data_folder`/thumbnails, 5 s), the state channel (64), NDI discovery and
// the Peplink component, then the state around `config`: start-up's order.
// The error is the thumbnails folder's, which start-up cannot do without.
Expected<AppState, std::error_code> assemble_app_state(Runtime& runtime, const std::filesystem::path& data_folder,
                                                       MatrixState config,
                                                       std::shared_ptr<const std::filesystem::path> config_path,
                                                       OutsideServices outside);

}  // namespace vantorelle
