#include "srt_relay/transports.hpp"

#include <unistd.h>

#include <system_error>

#include "config/data_dir.hpp"

namespace vantorelle {

namespace fs = std::filesystem;

namespace {

// Metadata readable and not a folder (symbolic links are followed).
bool is_file(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

std::string resolve_transports_exe_in(const fs::path& exe_folder, const fs::path& data_folder) {
  if (!exe_folder.empty()) {
    const fs::path beside = exe_folder / kBesideFfmpegName;
    if (is_file(beside)) return beside.string();
  }
  // No data folder: no updated copy to look for (never a relative path).
  const fs::path cached = data_folder.empty() ? fs::path() : data_folder / kTransportsExeName;
  if (!cached.empty() && is_file(cached) && ::access(cached.c_str(), X_OK) == 0) return cached.string();
  return std::string(kBesideFfmpegName);
}

std::string resolve_transports_exe(const fs::path& data_folder) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path exe_folder = !ec && self.has_parent_path() ? self.parent_path() : fs::path();
  return resolve_transports_exe_in(exe_folder, data_folder);
}


}  // namespace vantorelle
