#pragma once
// The NDI runtime library behind our NDI layer (platform/ndi.hpp), where one
// is installed.
//
// The library is opened at start-up with the dynamic loader: first
// $NDI_RUNTIME_DIR_V6/libndi.so.6 when that variable names a folder, then
// libndi.so.6 wherever the loader finds libraries (ld.so.cache,
// LD_LIBRARY_PATH). Found, it becomes the process's NDI platform; absent, the
// platform stays the unavailable one and the log says so once. The library
// stays loaded for the life of the process.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "platform/ndi.hpp"

namespace vantorelle {

inline constexpr std::string_view kNdiRuntimeLibraryName = "libndi.so.6";
inline constexpr std::string_view kNdiRuntimeDirVariable = "NDI_RUNTIME_DIR_V6";

struct LoadedNdiRuntime {
  std::shared_ptr<NdiPlatform> platform;
  // Where the library was found, as the loader reports it.
  std::string location;
  // The runtime's own version text, when it gives one.
  std::optional<std::string> version;
};

// Opens the library from `folder` (when given) or through the dynamic
// loader's search, and resolves every entry point the gateway uses. The
// error says what was tried and what the loader answered, or which entry
// point is missing.
Expected<LoadedNdiRuntime, std::string> load_ndi_runtime_library(const std::optional<std::filesystem::path>& folder);

// The search above with the folder from $NDI_RUNTIME_DIR_V6 (unset or empty:
// the loader's search only).
Expected<LoadedNdiRuntime, std::string> load_ndi_runtime_library();

// Start-up: loads the library and installs it as the process's NDI platform,
// logging "ndi: using the NDI runtime ..." or, when there is none,
// "ndi: no NDI runtime: ..." once. Returns whether a runtime was installed.
bool install_ndi_runtime_if_present();

}  // namespace vantorelle
