#pragma once
// Replaces a file's whole content so that the file always holds either its
// old content or the complete new one, even if the process or the machine
// stops half-way: the new content goes to a temporary file in the same
// folder, is flushed to disk, and is then renamed over the old file.
//
// The new file is readable and writable by its owner only (0600): the
// files written this way hold passphrases and credentials.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"

namespace vantorelle {

// On failure the old file is untouched and no temporary file is left. A
// target that exists but may not be written (read-only) is refused like a
// file that cannot be opened for writing, rather than silently replaced.
Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Deletes the temporary files that writes into `folder` left behind when the
// process was killed half-way (they hold whole configurations, passphrases
// included). Only regular files directly in the folder whose names have the
// exact form of those temporaries are touched; links are never followed.
// Returns how many were removed.
std::size_t remove_leftover_temporaries(const std::filesystem::path& folder);

// Makes `folder` readable and writable by its owner only (0700), with its
// missing parents as the system makes them, unless it is a folder already.
// Every folder that holds such files is made this way, whoever makes it again
// after it was deleted. Returns what failed, or nothing.
std::error_code make_private_folder(const std::filesystem::path& folder);

}  // namespace vantorelle
