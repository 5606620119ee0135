#pragma once
// Which FFmpeg executable every FFmpeg child of the gateway runs (the
// transports program). First match wins:
//   1. "ffmpeg" in the folder of our own executable (a regular file);
//   2. "vantorelle-transports.exe" in the data folder, as the updater leaves
//      it, when it is a regular file we may execute;
//   3. the bare name "ffmpeg", found through PATH when the child starts.
// No copy is ever written to or taken from a temporary folder: a folder that
// others can write must never supply code we run.

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorelle {

inline constexpr std::string_view kTransportsExeName = "vantorelle-transports.exe";
inline constexpr std::string_view kTransportsSidecarName = "vantorelle-transports.exe.sha256";
inline constexpr std::string_view kTransportsTempName = "vantorelle-transports.exe.tmp";
inline constexpr std::string_view kBesideFfmpegName = "ffmpeg";

// The resolution above for this process (/proc/self/exe) and the data
// folder given. Never fails. Call it each time a task or child starts, so an
// update is taken up.
std::string resolve_transports_exe(const std::filesystem::path& data_folder);

// The same order with the two folders given; an empty folder skips its
// place.
std::string resolve_transports_exe_in(const std::filesystem::path& exe_folder,
                                      const std::filesystem::path& data_folder);

}  // namespace vantorelle
