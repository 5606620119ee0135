#include "config/data_dir.hpp"

#include "common/atomic_file.hpp"
#include "common/whole_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace vantorelle {

namespace fs = std::filesystem;

namespace {

// The account's home folder. $HOME first, as every desktop tool does; without
// it the password database. Never a shared folder such as /tmp: the data
// folder holds secrets and the transports program we execute.
fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return {};
}

fs::path new_dir_under(const fs::path& base) { return base / "TALQ" / "Vantorelle"; }

// The extension as the migration sees it: the text after the last dot, none
// for names without a dot or whose only dot leads (".json").
bool has_migrated_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext == "json" || ext == "log";
}

// Copies one regular file into dir under name through a private temporary
// file renamed into place, so an interrupted copy never leaves a truncated
// app_config.json that would both stop start-up and end the migration for
// good. Anything that is not a regular file (a FIFO would block start-up) is
// skipped.
void copy_file_whole(const fs::path& from, const fs::path& dir, const std::string& name) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return;
  }
  std::string tmp = (dir / ("." + name + ".XXXXXX")).string();
  const int out = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (out < 0) {
    ::close(in);
    return;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (write_fully(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  ok = ok && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), (dir / name).c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

fs::path program_data_base() {
  if (const char* pd = std::getenv("ProgramData"); pd != nullptr && *pd != '\0') return fs::path(pd);
  if (::geteuid() == 0) return fs::path("/var/lib");
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  const fs::path home = home_dir();
  // With no home at all, a folder we cannot create: logging is then lost and
  // every file operation reports its own error, rather than using a folder
  // that other users could prepare for us.
  if (home.empty()) return fs::path("/nonexistent");
  return home / ".local" / "share";
}

fs::path data_dir() {
  fs::path dir = new_dir_under(program_data_base());
  // Private: it holds the SRT passphrases and the Peplink credentials.
  (void)make_private_folder(dir);
  return dir;
}

fs::path log_file_path() { return data_dir() / "vantorelle.log"; }

void migrate_legacy_data_dir() {
  const fs::path base = program_data_base();
  const fs::path new_dir = new_dir_under(base);
  const fs::path legacy_dir = base / "TALQ" / "Corvexgrid";
  std::error_code ec;
  if (fs::exists(new_dir / "app_config.json", ec)) return;
  if (!fs::is_directory(legacy_dir, ec)) return;
  (void)make_private_folder(new_dir);

  fs::directory_iterator it(legacy_dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (has_migrated_extension(name)) copy_file_whole(it->path(), new_dir, name);
  }
}

}  // namespace vantorelle
