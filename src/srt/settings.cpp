#include "srt/settings.hpp"

#include <limits>

#include "srt/error.hpp"

namespace vantorelle {

boost::system::error_code validate(const SrtSettings& settings) noexcept {
  if (settings.passphrase && (settings.passphrase->size() < 10 || settings.passphrase->size() > 79)) {
    return SrtErrc::passphrase_length;
  }
  if (settings.stream_id && settings.stream_id->size() > 512) return SrtErrc::stream_id_length;
  if (settings.latency_ms && *settings.latency_ms > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return SrtErrc::latency_out_of_range;
  }
  return {};
}

}  // namespace vantorelle
