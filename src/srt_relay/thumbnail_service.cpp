/*
 * Builds the thumbnail service once its folder exists, and judges whether a picture file is still
 * current.
 */
#include "srt_relay/thumbnail_service.hpp"

#include <chrono>
#include <utility>

namespace vantorelle {

Expected<ThumbnailService, std::error_code> ThumbnailService::create(NamedTaskRegistry processes,
                                                                     std::filesystem::path dir,
                                                                     std::uint32_t interval_secs) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(ec);
  std::filesystem::path data_folder = dir.parent_path();
  ThumbnailService service{std::move(dir), std::move(processes), interval_secs, std::move(data_folder)};
  service.since = std::chrono::floor<std::chrono::seconds>(std::filesystem::file_time_type::clock::now());
  return service;
}

bool ThumbnailFreshness::is_current(std::filesystem::file_time_type written,
                                    std::filesystem::file_time_type now) const {
  // With an interval of 5 s, longest_unchanged is 15 s: a picture written 15 s ago passes, one
  // written 16 s ago fails, and one written before since fails however recent it is.
  return written >= since && now - written <= longest_unchanged;
}

}  // namespace vantorelle
