#pragma once
// Points $ProgramData at a fresh private folder for one test, so nothing ever
// touches the machine's real data folder, and removes it afterwards.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorelle::test {

class ScopedProgramData {
 public:
  ScopedProgramData();
  ~ScopedProgramData();
  ScopedProgramData(const ScopedProgramData&) = delete;
  ScopedProgramData& operator=(const ScopedProgramData&) = delete;

  const std::filesystem::path& base() const { return base_; }
  // base/TALQ/Vantorelle and base/TALQ/Corvexgrid, not created here.
  std::filesystem::path data_folder() const { return base_ / "TALQ" / "Vantorelle"; }
  std::filesystem::path legacy_folder() const { return base_ / "TALQ" / "Corvexgrid"; }

 private:
  std::filesystem::path base_;
  std::optional<std::string> previous_;
};

// Whole-file helpers for tests that look at what landed on disk.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
// The permission bits of a file or folder (0 when it cannot be queried).
unsigned mode_of(const std::filesystem::path& path);
// The lines of the gateway's log file in the current data folder, once
// everything logged so far has been written.
std::vector<std::string> log_lines();
// The same, whole ("" when there is no log file).
std::string log_text();
// Empties the log: the next lines start a new file.
void clear_log();

}  // namespace vantorelle::test
