// app_config.json as start-up loads it. Whatever loads must save and load
// again to the very same configuration, and its saved text must be a fixed
// point (saving what was loaded from a saved text writes that text again);
// the compact state text sent to browsers must read back the same as well.
// Whatever does not load is refused with a message that says where.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "config/config_file.hpp"
#include "config/json_forms.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vantorelle;

// The file is handed to load_config as it is at start-up, through a path; an
// in-memory file keeps the disk out of the loop.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("app_config.json", MFD_CLOEXEC)) {
    if (fd_ < 0) vantorelle::fuzz::property_failed("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& hold(std::string_view text) {
    if (::ftruncate(fd_, 0) != 0) vantorelle::fuzz::property_failed("ftruncate");
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n <= 0) vantorelle::fuzz::property_failed("pwrite");
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto loaded = load_config(file.hold(text));
  if (!loaded) {
    const ConfigError& e = loaded.error();
    FUZZ_CHECK(e.kind == ConfigError::Kind::Json || e.kind == ConfigError::Kind::Io, e.debug());
    FUZZ_CHECK(!e.display().empty());
    if (e.kind == ConfigError::Kind::Json) {
      FUZZ_CHECK(e.detail.find(" at line ") != std::string::npos, e.detail);
    }
    return 0;
  }

  const auto saved = pretty_matrix_state(*loaded);
  FUZZ_CHECK(saved.has_value(), saved.error().display());
  const auto reloaded = load_config(file.hold(*saved));
  FUZZ_CHECK(reloaded.has_value(), *saved + "\n" + reloaded.error().display());
  FUZZ_CHECK(*reloaded == *loaded, *saved);
  const auto saved_again = pretty_matrix_state(*reloaded);
  FUZZ_CHECK(saved_again.has_value() && *saved_again == *saved, *saved);

  const auto compact = serialize_matrix_state(*loaded);
  FUZZ_CHECK(compact.has_value(), compact.error().display());
  const auto from_compact = json::decode<MatrixState>(*compact);
  FUZZ_CHECK(from_compact.has_value(), *compact + "\n" + from_compact.error().text());
  FUZZ_CHECK(*from_compact == *loaded, *compact);
  return 0;
}
