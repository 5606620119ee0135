#pragma once
// Keeps a current copy of the transports program in the data folder. Once per
// run the gateway asks the update server for the digest of the current
// program and, when the cached copy is missing or recorded with another
// digest, downloads it, checks the digest and puts it in place with a sidecar
// file holding that digest.
//
// It reports only through lines of the log file that start with
// "ffmpeg_updater: ", never throws, and never replaces the cached copy unless
// a download arrived whole, matched the manifest's digest and, tried as it
// lay in its temporary file, ran as FFmpeg. A trial that does not finish in
// time (a machine too busy to tell) is logged as the time-out it is; that
// download is dropped like a failed one, the cached copy kept, and the next
// start downloads and tries it again. The download goes to that file
// as it arrives, hashed on the way, so memory stays flat whatever its size.
// The update server must be an https:// address (plain http:// only to this
// machine's loopback); another is refused and nothing is fetched.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/expected.hpp"
#include "srt_relay/transports.hpp"

namespace vantorelle {

inline constexpr std::string_view kUpdateManifestPath = "/updates/manifest.json";
inline constexpr std::string_view kUpdateProgramPath = "/updates/vantorelle-transports.exe";

struct UpdaterSettings {
  // The data folder, where the program and its digest are kept.
  std::filesystem::path data_folder;
  // Base address of the update server; none configured means no check.
  std::optional<std::string> server_base;
  // Total time-out of each of the two requests.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::size_t max_manifest_bytes = 64u * 1024u;
  // Largest program accepted.
  std::size_t max_program_bytes = 512u * 1024u * 1024u;
  // How long the downloaded copy may take to answer "-version".
  std::chrono::milliseconds probe_limit{kFfmpegProbeLimit};
  // Raised at shutdown to abandon a request in flight; an abandoned check
  // ends without a log line.
  const std::atomic<bool>* stop = nullptr;
};

// One update check, start to end. Network and file I/O run on `pool`; the
// trial run of the download is awaited on the caller's executor.
boost::asio::awaitable<void> run_update_check(UpdaterSettings settings, boost::asio::thread_pool& pool);

// The sidecar's digest in that folder, trimmed of white space and
// lower-cased; none when the file cannot be read or is not valid UTF-8.
std::optional<std::string> read_cached_transports_sha256(const std::filesystem::path& folder);

// The update manifest: {"sha256": "<digest>"} (other members ignored) or
// ["<digest>"]. The error is the reader's message.
struct UpdateManifest {
  std::string sha256;
};
Expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body);

}  // namespace vantorelle
