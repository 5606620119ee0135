#include "srt_relay/thumbnail_service.hpp"

#include <utility>

namespace vantorelle {

Expected<ThumbnailService, std::error_code> ThumbnailService::create(ProcessManager processes,
                                                                     std::filesystem::path dir,
                                                                     std::uint32_t interval_secs) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(ec);
  return ThumbnailService{std::move(dir), std::move(processes), interval_secs};
}

}  // namespace vantorelle
