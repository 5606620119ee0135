/*
 * Replaces a file by way of a hidden temporary sibling made by mkostemp, which is written in full,
 * flushed with fsync, closed, renamed over the target, and followed by a sync of the folder. The
 * temporaries' fixed name form lets remove_leftover_temporaries find and delete those a killed
 * process left behind. make_private_folder creates the 0700 folders these files live in.
 */
#include "common/atomic_file.hpp"

#include "common/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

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

constexpr std::string_view kTemporaryMark = ".tmp-";
// mkostemp's six characters.
constexpr std::size_t kTemporaryTail = 6;

// Example: for a target named config.json the temporary is ".config.json.tmp-" plus six
// characters, such as ".config.json.tmp-a1B2c3". The least length, 13, is the dot, a one-character
// name, the five-character mark and the six-character tail.
bool is_temporary_name(std::string_view name) {
  // "." + the target's name + ".tmp-" + six letters or digits.
  if (name.size() < 1 + 1 + kTemporaryMark.size() + kTemporaryTail || name.front() != '.') return false;
  const std::string_view tail = name.substr(name.size() - kTemporaryTail);
  for (const char c : tail) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return name.substr(name.size() - kTemporaryTail - kTemporaryMark.size(), kTemporaryMark.size()) == kTemporaryMark;
}

}  // namespace

std::size_t remove_leftover_temporaries(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_temporary_name(name)) continue;
    struct stat st {};
    // lstat rather than stat: a link with such a name is judged as a link and skipped, never
    // followed to what it points at.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  // A target that exists but that this process may not write is refused before any temporary
  // exists; otherwise the rename would replace it anyway.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) return unexpected(last_error());

  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = ".";
  name += path.filename().string();
  name += kTemporaryMark;
  name += "XXXXXX";
  std::string temp = (folder / name).string();

  // mkostemp creates the file 0600 whatever the umask.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(last_error());

  const auto abandon = [&](std::error_code ec) {
    ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(ec);
  };

  if (const auto ec = write_fully(fd, content)) return abandon(ec);
  if (::fsync(fd) != 0) return abandon(last_error());
  // close can report a write error held back until now, so it is checked as well; the descriptor
  // is not closed a second time, which is why abandon is not used here.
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

std::error_code make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  // Parents get the default mode. Its error is ignored: if the parents are missing, the mkdir
  // below fails and reports it.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) == 0) {
    ::chmod(folder.c_str(), 0700);  // undoes a umask that narrows the owner's own bits
    return {};
  }
  // Someone else may have made it meanwhile.
  const auto failed = last_error();
  return std::filesystem::is_directory(folder, ec) ? std::error_code{} : failed;
}

}  // namespace vantorelle
