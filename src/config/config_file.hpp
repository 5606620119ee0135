#pragma once
// app_config.json: loading the configuration at start-up and writing it
// whole after every change.
//
// The file is the pretty form of the MatrixState JSON (two-space indent,
// "{}" and "[]" for empty maps and lists, non-ASCII text unescaped, no line
// feed after the final brace). Saving replaces the file atomically, mode
// 0600, since it holds SRT passphrases.

#include <filesystem>
#include <string>

#include "common/expected.hpp"
#include "config/model.hpp"

namespace vantorelle {

// No sites, stations, routes, return routes or presets; no gateway address.
MatrixState default_state();

// A missing file gives default_state() and writes nothing. A file that
// cannot be read, or is not UTF-8, gives Io; one that is not a valid
// configuration gives Json with the reader's message and position. Nothing
// is repaired: the configuration comes back exactly as the file holds it.
Expected<MatrixState, ConfigError> load_config(const std::filesystem::path& path);

// Writes the whole configuration. Json when the text cannot be built (the
// file is not touched), Io when it cannot be written (the file keeps its
// previous content).
Expected<void, ConfigError> save_config(const MatrixState& state, const std::filesystem::path& path);

// The compact text of a configuration, as every state text is sent.
Expected<std::string, ConfigError> serialize_matrix_state(const MatrixState& state);

// The pretty text, exactly as save_config writes it.
Expected<std::string, ConfigError> pretty_matrix_state(const MatrixState& state);

}  // namespace vantorelle
