/*
 * Applies the passphrase rules: it refuses requested lengths SRT rejects, and masks every site's
 * and station's passphrase in a state.
 */
#include "server/bodies.hpp"

namespace vantorelle {

bool is_refused_passphrase(const std::optional<std::string>& requested) {
  if (!requested || *requested == kPassphraseMask) return false;
  // For example, 9 or 80 bytes are refused, while 10 and 79 pass.
  return requested->size() < 10 || requested->size() > 79;
}

void mask_passphrases(MatrixState& state) {
  for (auto& [id, site] : state.remote_sites) mask_passphrase(site);
  for (auto& station : state.stations) mask_passphrase(station);
}

}  // namespace vantorelle
