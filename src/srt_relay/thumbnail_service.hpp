#pragma once
// The settings every thumbnail is taken under: the folder the pictures go
// to, the registry their tasks run under, and the seconds between two
// pictures of one feed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/expected.hpp"
#include "common/named_task_registry.hpp"

namespace vantorelle {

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

  // Creates dir and its missing parents (pictures already there stay) and
  // returns the service, or the file-system error. The transports program is
  // looked for in dir's parent, the data folder, unless data_folder is set
  // afterwards.
  static Expected<ThumbnailService, std::error_code> create(NamedTaskRegistry processes, std::filesystem::path dir,
                                                            std::uint32_t interval_secs);
};

}  // namespace vantorelle
