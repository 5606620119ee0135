#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vantorelle {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Makes the rename itself durable. Some file systems refuse to sync a
// folder; the content is safe on disk by then, so that is not an error.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) return unexpected(last_error());

  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = ".";
  name += path.filename().string();
  name += ".tmp-XXXXXX";
  std::string temp = (folder / name).string();

  // mkostemp creates the file 0600 whatever the umask.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(last_error());

  const auto abandon = [&](std::error_code ec) {
    ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(ec);
  };

  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(last_error());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(last_error());
  if (::close(fd) != 0) {
    const auto ec = last_error();
    ::unlink(temp.c_str());
    return unexpected(ec);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(temp.c_str());
    return unexpected(ec);
  }
  sync_folder(folder);
  return {};
}

}  // namespace vantorelle
