#pragma once
// Replaces a file's whole content so that the file always holds either its
// old content or the complete new one, even if the process or the machine
// stops half-way: the new content goes to a temporary file in the same
// folder, is flushed to disk, and is then renamed over the old file.
//
// The new file is readable and writable by its owner only (0600): the
// files written this way hold passphrases and credentials.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"

namespace vantorelle {

// On failure the old file is untouched and no temporary file is left. A
// target that exists but may not be written (read-only) is refused like a
// file that cannot be opened for writing, rather than silently replaced.
Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace vantorelle
