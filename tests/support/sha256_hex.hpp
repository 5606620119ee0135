#pragma once
// A whole text's SHA-256 at once, as the tests write the digests they expect
// (update manifests, the embedded dashboard files).

#include <string>
#include <string_view>

#include "common/sha256.hpp"

namespace vantorelle::testing {

inline std::string sha256_hex(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.finish_hex();
}

}  // namespace vantorelle::testing
