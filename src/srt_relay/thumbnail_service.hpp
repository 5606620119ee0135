#pragma once
// The settings every thumbnail is taken under: the folder the pictures go
// to, the registry their tasks run under, and the seconds between two
// pictures of one feed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/child_process.hpp"
#include "common/expected.hpp"
#include "common/named_task_registry.hpp"

namespace vantorelle {

// Which pictures still show their feed. A picture's process rewrites it
// every interval, so one not rewritten for three intervals is a frozen frame
// (the feed fell silent, the site went away, FFmpeg hangs), and one written
// before this run is an earlier run's.
struct ThumbnailFreshness {
  // When this run's service was made (to the second below, as coarse file
  // times read).
  std::filesystem::file_time_type since{};
  std::chrono::seconds longest_unchanged{15};

  bool is_current(std::filesystem::file_time_type written, std::filesystem::file_time_type now) const;
};

struct ThumbnailService {
  std::filesystem::path dir;
  // The thumbnail tasks, one per feed under "thumb-{id}", each owning its
  // FFmpeg child (a registry of its own, so no request id can reach them as
  // a relay key). Stopping a task kills and reaps its child.
  NamedTaskRegistry processes;
  std::uint32_t interval_secs = 5;
  // The data folder, where the updater places the transports program.
  std::filesystem::path data_folder{};
  // The pause before a thumbnail FFmpeg that exited or could not start is
  // started again (every relay child's 2 s); tests shorten it.
  std::chrono::milliseconds retry_delay{2000};
  // When this run's service was made: see ThumbnailFreshness.
  std::filesystem::file_time_type since{};
  // The class the children run at: the lowest, so that decoding feeds for
  // pictures never takes CPU time from the relays (thumbnails.hpp). Normal
  // only where a child must be seen to act within a time, as in tests: at
  // the lowest class a child on a saturated machine may wait any time for
  // the CPU, to start, to write and to end.
  CpuPriority cpu_priority = CpuPriority::idle;

  // Three intervals since `since`.
  ThumbnailFreshness freshness() const { return {since, 3 * std::chrono::seconds(interval_secs)}; }

  // Creates dir and its missing parents (pictures already there stay) and
  // returns the service, or the file-system error. The transports program is
  // looked for in dir's parent, the data folder, unless data_folder is set
  // afterwards.
  static Expected<ThumbnailService, std::error_code> create(NamedTaskRegistry processes, std::filesystem::path dir,
                                                            std::uint32_t interval_secs);
};

}  // namespace vantorelle
