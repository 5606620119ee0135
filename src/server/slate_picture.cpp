/*
 * Locates the slate picture in the data folder and restores it from bytes built into the program.
 * Both writers go through write_file_atomically, and ensure_default_slate_image writes only when
 * nothing at all is at the path.
 */
#include "server/slate_picture.hpp"

#include <system_error>

#include "common/atomic_file.hpp"

namespace vantorelle::embedded {
extern const unsigned char slate_image[];
extern const std::size_t slate_image_size;
}  // namespace vantorelle::embedded

namespace vantorelle {

std::string_view builtin_slate_image() {
  // A view over the embedded bytes, with no copy; the array has static storage, so the view stays
  // valid for the life of the program.
  return {reinterpret_cast<const char*>(embedded::slate_image), embedded::slate_image_size};
}

std::filesystem::path slate_image_path(const std::filesystem::path& data_folder) {
  return data_folder / "slate-image.png";
}

Expected<void, std::string> ensure_default_slate_image(const std::filesystem::path& data_folder) {
  std::error_code ec;
  const auto path = slate_image_path(data_folder);
  // symlink_status does not follow links, so a link counts as present even when it is dangling,
  // and it is left alone; a status that cannot be read counts as missing, and the default is
  // written.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  return write_default_slate_image(data_folder);
}

Expected<void, std::string> write_default_slate_image(const std::filesystem::path& data_folder) {
  auto written = write_file_atomically(slate_image_path(data_folder), builtin_slate_image());
  if (!written) return unexpected(written.error().message());
  return {};
}

}  // namespace vantorelle
