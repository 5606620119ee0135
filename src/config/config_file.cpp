#include "config/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/whole_file.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"
#include "config/json_forms.hpp"

namespace vantorelle {

namespace {

Expected<std::string, ConfigError> dump(const MatrixState& state, int indent) {
  // Room for the whole text at once: a record takes about this much.
  const std::size_t reserve = 4096 + 1280 * (state.remote_sites.size() + state.stations.size());
  auto text = json_text(state, indent, reserve);
  if (!text) return unexpected(ConfigError::json(std::move(text).error()));
  return std::move(*text);
}

}  // namespace

MatrixState default_state() { return MatrixState{}; }

Expected<MatrixState, ConfigError> load_config(const std::filesystem::path& path) {
  // Only a file that is plainly not there means "start empty". Any other
  // failure to look at it (a refused or failing query) must not lead to a
  // fresh configuration that the next save would write over the real one.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return default_state();
  if (ec) return unexpected(ConfigError::io(ec.message()));

  auto text = read_whole_file(path);
  if (!text) return unexpected(ConfigError::io(text.error().message()));
  if (!is_valid_utf8(*text)) return unexpected(ConfigError::io("stream did not contain valid UTF-8"));

  auto state = json::decode<MatrixState>(*text);
  if (!state) return unexpected(ConfigError::json(state.error().text()));
  return std::move(*state);
}

Expected<std::string, ConfigError> serialize_matrix_state(const MatrixState& state) { return dump(state, -1); }

Expected<std::string, ConfigError> pretty_matrix_state(const MatrixState& state) { return dump(state, 2); }

Expected<void, ConfigError> save_config(const MatrixState& state, const std::filesystem::path& path) {
  auto text = pretty_matrix_state(state);
  if (!text) return unexpected(text.error());
  auto written = write_file_atomically(path, *text);
  if (!written) return unexpected(ConfigError::io(written.error().message()));
  return {};
}

}  // namespace vantorelle
