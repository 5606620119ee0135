#include "config/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vantorelle {

namespace fs = std::filesystem;

fs::path program_data_base() {
  if (const char* pd = std::getenv("ProgramData"); pd != nullptr && *pd != '\0') return fs::path(pd);
  if (::geteuid() == 0) return fs::path("/var/lib");
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".local" / "share";
}

fs::path data_dir() {
  fs::path dir = program_data_base() / "TALQ" / "Vantorelle";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    // The folder holds the SRT passphrases and the Peplink credentials.
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

fs::path log_file_path() { return data_dir() / "vantorelle.log"; }

void append_log(std::string_view message) {
  const fs::path path = log_file_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace vantorelle
