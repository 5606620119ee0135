#pragma once
// Which FFmpeg executable every FFmpeg child of the gateway runs (the
// transports program). First match wins:
//   1. "ffmpeg" in the folder of our own executable (a regular file);
//   2. "vantorelle-transports.exe" in the data folder, as the updater leaves
//      it, when we can trust and run it: a regular file (not a link) that we
//      may execute, holding a program for this machine, with the file and
//      its folder owned by our own user or root and writable by neither
//      group nor others;
//   3. the bare name "ffmpeg", found through PATH when the child starts.
// A cached copy passed over is logged once, with the reason. No copy is ever
// written to or taken from a temporary folder: a folder that others can
// write must never supply code we run.

#include <boost/asio/awaitable.hpp>

#include "common/child_process.hpp"
#include "common/expected.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// Starts `program` (as resolved above for `data_folder`) with args, under
// `options`, in a process group of its own that ends with it: the program
// may be a downloaded copy or a wrapper script that starts the real FFmpeg
// as its child, and nothing it starts may go on publishing, or hold a port,
// after the child is gone. When it is the cached copy and the system
// cannot run it at all ("Exec format error"), that copy is passed over from
// then on (logged once) and the next candidate is started instead;
// `program` then names it, so a task that keeps its path keeps the working
// one.
Expected<ChildProcess, std::error_code> spawn_transports(std::string& program,
                                                         const std::filesystem::path& data_folder,
                                                         const std::vector<std::string>& args,
                                                         const SpawnOptions& options = {});

// Why a folder may not hold code we run (another user's, or writable by
// group or others), or none when it may.
std::optional<std::string> folder_trust_refusal(const std::filesystem::path& folder);

// Why the file at `program` would not be run as the cached copy (the rules
// of place 2), or none when it would.
std::optional<std::string> cached_transports_refusal(const std::filesystem::path& program);

// Why a program failed its trial run.
struct FfmpegTrialFailure {
  std::string reason;
  // It had not finished within the limit. A sound FFmpeg answers in a blink
  // on an idle machine but has taken seconds on a loaded one, so a time-out
  // tells of the machine, not of the program.
  bool timed_out = false;
};

// Runs `program -version` and checks that it says it is FFmpeg, within
// `limit`; none when it does, else why not. Awaited on the caller's
// executor: no thread waits for the child. The program runs in a process
// group of its own, and no process of it outlives the trial: not on a
// time-out, not when it exits, not when the trial is abandoned. The default limit is one a busy
// machine meets (FFmpeg took up to 5.5 s at a load average near 100):
// nothing waits for the trial, and it only has to catch a program that never
// answers.
inline constexpr std::chrono::seconds kFfmpegProbeLimit{60};
boost::asio::awaitable<std::optional<FfmpegTrialFailure>> check_runs_as_ffmpeg(
    std::filesystem::path program, std::chrono::milliseconds limit = kFfmpegProbeLimit);

}  // namespace vantorelle
