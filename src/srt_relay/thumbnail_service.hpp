#pragma once
// The settings every thumbnail process is started under: the folder the
// pictures go to, the process manager that runs them, and the seconds
// between two pictures of one feed.

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/expected.hpp"
#include "common/process_manager.hpp"

namespace vantorelle {

struct ThumbnailService {
  std::filesystem::path dir;
  ProcessManager processes;
  std::uint32_t interval_secs = 5;

  // Creates dir and its missing parents (pictures already there stay) and
  // returns the service, or the file-system error; on error the process
  // manager handle is released with the call.
  static Expected<ThumbnailService, std::error_code> create(ProcessManager processes,
                                                            std::filesystem::path dir,
                                                            std::uint32_t interval_secs);
};

}  // namespace vantorelle
