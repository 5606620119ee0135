#pragma once
// SHA-256 digests as the transports program's sidecar and the update
// manifest write them: 64 lower-case hexadecimal characters.

#include <memory>
#include <string>
#include <string_view>

namespace vantorelle {

// The digest of bytes that arrive piece by piece, so a large body never has
// to be held whole. Throws std::runtime_error only when the crypto library
// itself fails (out of memory).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // The digest of everything given so far; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace vantorelle
