#pragma once
// The slate's picture file in the data folder, and the built-in picture it
// starts from.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vantorelle {

// The built-in standby picture (1920x1080 PNG).
std::string_view builtin_slate_image();
// slate-image.png in the data folder.
std::filesystem::path slate_image_path(const std::filesystem::path& data_folder);
// Writes the built-in picture when slate-image.png is missing.
Expected<void, std::string> ensure_default_slate_image(const std::filesystem::path& data_folder);
// Writes the built-in picture over slate-image.png.
Expected<void, std::string> write_default_slate_image(const std::filesystem::path& data_folder);

}  // namespace vantorelle
