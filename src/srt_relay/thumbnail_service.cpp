#include "srt_relay/thumbnail_service.hpp"

#include <utility>

namespace vantorelle {

Expected<ThumbnailService, std::error_code> ThumbnailService::create(NamedTaskRegistry processes,
                                                                     std::filesystem::path dir,
                                                                     std::uint32_t interval_secs) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(ec);
  std::filesystem::path data_folder = dir.parent_path();
  return ThumbnailService{std::move(dir), std::move(processes), interval_secs, std::move(data_folder)};
}

}  // namespace vantorelle
