#include "srt/settings.hpp"

#include <algorithm>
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

SrtBufferSizes srt_buffer_sizes(const SrtSettings& settings) noexcept {
  // The library's own receive buffer, and the payload of one live message.
  constexpr std::uint64_t library_receive_packets = 8192;
  constexpr std::uint64_t payload_bytes = 1316;
  constexpr std::uint64_t round_trip_ms = 250;
  // About 14 s at the ceiling rate, far longer at any real one: a latency
  // set out of all measure costs at most some 5 MB per connection.
  constexpr std::uint64_t most = 131072;
  const std::uint64_t span_ms = std::uint64_t{settings.latency_ms.value_or(kSrtDefaultLatencyMs)} + round_trip_ms;
  const std::uint64_t per_second = kSrtBitrateCeiling / 8 / payload_bytes + 1;
  const std::uint64_t window = std::min(most, (per_second * span_ms + 999) / 1000);
  if (settings.direction == SrtDirection::Send) return {static_cast<int>(window), 64};
  const int receive = static_cast<int>(std::max(window, library_receive_packets));
  return {receive, receive};
}

}  // namespace vantorelle
