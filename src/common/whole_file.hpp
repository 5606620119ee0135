#pragma once
// Reading a whole file in one go.

#include <filesystem>
#include <string>
#include <system_error>

#include "common/expected.hpp"

namespace vantorelle {

// The file's whole content, or the system's error of the failed open or
// read, so that a missing file (no_such_file_or_directory) can be told apart
// from every other failure (a folder, a refused or failing read). Never
// throws for a file that cannot be read. Blocking: a runtime worker runs it
// on the blocking pool.
Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace vantorelle
