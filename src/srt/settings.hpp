#pragma once
// The connection settings every SRT socket of the relays is made with: live
// transmission, one message per datagram, the same latency for receiving and
// asked of the peer, optional encryption and, on calls, an optional stream id.
// Every other option keeps the SRT library's default.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace vantorelle {

inline constexpr std::uint32_t kSrtDefaultLatencyMs = 120;

struct SrtSettings {
  // Milliseconds; kSrtDefaultLatencyMs when none.
  std::optional<std::uint32_t> latency_ms;
  // Encrypts the connection when set; must be 10 to 79 bytes. The key length
  // is the library's default.
  std::optional<std::string> passphrase;
  // Sent by callers; listeners ignore it (they read the caller's).
  std::optional<std::string> stream_id;
};

// The settings' own faults (a passphrase outside 10 to 79 bytes, a stream id
// over 512 bytes, a latency above what the library takes), or success. A
// socket is never made from settings that fail here: a bad passphrase never
// gives an unencrypted link.
boost::system::error_code validate(const SrtSettings& settings) noexcept;

}  // namespace vantorelle
