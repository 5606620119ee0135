#pragma once
// Reading a whole file in one go, and writing all of a text to a file.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"

namespace vantorelle {

// The file's whole content, or the system's error of the failed open or
// read, so that a missing file (no_such_file_or_directory) can be told apart
// from every other failure (a folder, a refused or failing read). Never
// throws for a file that cannot be read. Blocking: a runtime worker runs it
// on the blocking pool.
Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// Writes every byte of `bytes` to `fd`, going on after interruptions and
// short writes: no error, or the system's error of the write that failed (a
// write that takes nothing counts as an I/O error, so the loop always ends).
std::error_code write_fully(int fd, std::string_view bytes);

}  // namespace vantorelle
