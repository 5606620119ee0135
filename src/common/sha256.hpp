#pragma once
// SHA-256 digests as the transports program's sidecar and the update
// manifest write them: 64 lower-case hexadecimal characters.

#include <string>
#include <string_view>

namespace vantorelle {

// The digest of the bytes in one pass. Throws std::runtime_error only when
// the crypto library itself fails (out of memory).
std::string sha256_hex(std::string_view data);

}  // namespace vantorelle
