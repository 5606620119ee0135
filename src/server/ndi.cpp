/*
 * Wraps NDI source discovery. create acquires the runtime from a platform, then a finder from that
 * runtime, and keeps both, so the runtime lives as long as the discovery. current_sources asks the
 * finder under a mutex, and find_source and ndi_source_names build on that list, so every lookup
 * sees only names that are well-formed UTF-8. init_ndi_discovery turns a failed create into one
 * log line and a null pointer, which ndi_source_names treats as no sources.
 */
#include "server/ndi.hpp"

#include <utility>

#include "common/log.hpp"

namespace vantorelle {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  // Walks whole sequences: the lead byte fixes the length and the range of the first continuation
  // byte; later continuation bytes must be 0x80 to 0xBF.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Lead bytes C0, C1 and F5 upward fall to the else branch, since they only begin overlong or
    // out-of-range forms.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // After E0 a smaller second byte would be overlong; after ED a larger one would encode a
      // surrogate. After F0 and F4 the same holds for overlong forms and for code points past
      // U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string NdiDiscoveryError::display() const {
  return std::string("Failed to initialize the NDI runtime: ") +
         (step == Step::Initialize ? "NDIlib_initialize failed" : "NDIlib_find_create_v2 failed");
}

NdiDiscovery::NdiDiscovery(std::shared_ptr<NdiRuntime> runtime, std::unique_ptr<NdiFinder> finder)
    : runtime_(std::move(runtime)), finder_(std::move(finder)) {}

Expected<std::shared_ptr<NdiDiscovery>, NdiDiscoveryError> NdiDiscovery::create() {
  const auto platform = ndi_platform();
  return create(*platform);
}

Expected<std::shared_ptr<NdiDiscovery>, NdiDiscoveryError> NdiDiscovery::create(NdiPlatform& platform) {
  auto runtime = platform.acquire_runtime();
  if (!runtime) return unexpected(NdiDiscoveryError{NdiDiscoveryError::Step::Initialize, std::move(runtime).error()});
  auto finder = (*runtime)->create_finder(NdiFinderSettings{});
  // On failure the runtime handle goes with `runtime`, releasing it.
  if (!finder) return unexpected(NdiDiscoveryError{NdiDiscoveryError::Step::FindCreate, std::move(finder).error()});
  return std::make_shared<NdiDiscovery>(std::move(*runtime), std::move(*finder));
}

std::vector<NdiSource> NdiDiscovery::current_sources() const {
  // Starts as an empty success so it can be assigned inside the locked scope; the lock is released
  // before the names are filtered.
  Expected<std::vector<NdiSource>, std::string> listed = std::vector<NdiSource>{};
  {
    LockGuard lock(finder_mutex_);
    listed = finder_->current_sources();
  }
  // A finder error is not reported: callers get an empty list, the same as no sources.
  if (!listed) return {};
  std::vector<NdiSource> out;
  out.reserve(listed->size());
  for (auto& source : *listed) {
    if (is_utf8(source.name)) out.push_back(std::move(source));
  }
  return out;
}

std::optional<NdiSource> NdiDiscovery::find_source(std::string_view name) const {
  for (auto& source : current_sources()) {
    // Names compare byte for byte, and the first match wins; each call lists the sources afresh.
    if (source.name == name) return std::move(source);
  }
  return std::nullopt;
}

std::vector<std::string> ndi_source_names(const NdiDiscovery* discovery) {
  if (discovery == nullptr) return {};
  std::vector<std::string> names;
  for (auto& source : discovery->current_sources()) names.push_back(std::move(source.name));
  return names;
}

std::string ndi_discovery_failed_line(const NdiDiscoveryError& error) {
  return "ndi: failed to initialize discovery: " + error.display();
}

std::shared_ptr<NdiDiscovery> init_ndi_discovery(NdiPlatform& platform) {
  auto discovery = NdiDiscovery::create(platform);
  if (!discovery) {
    append_log(ndi_discovery_failed_line(discovery.error()));
    return nullptr;
  }
  return std::move(*discovery);
}

std::shared_ptr<NdiDiscovery> init_ndi_discovery() {
  const auto platform = ndi_platform();
  return init_ndi_discovery(*platform);
}

}  // namespace vantorelle
