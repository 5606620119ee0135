#pragma once
// What /proc says of process groups, for tests of children that must take
// what they started with them.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vantorelle::testing {

// A file's whole text, read with the system's calls ("" when it cannot be
// read): a /proc file of a process that ends meanwhile fails with ESRCH,
// which a file stream would turn into an exception.
inline std::string read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The state letter and the process group of a process ('?' and -1 once it
// is gone).
inline std::pair<char, pid_t> proc_state_and_group(pid_t pid) {
  const std::string text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return {'?', -1};
  std::istringstream fields(text.substr(close + 2));
  char state = '?';
  pid_t parent = -1;
  pid_t group = -1;
  fields >> state >> parent >> group;
  return {state, group};
}

// The processes of a group that still run. An orphan that was killed may
// linger as a zombie until whoever adopted it reaps it; it runs nothing.
inline std::vector<pid_t> running_in_group(pid_t group) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = std::stoi(name);
    const auto [state, in_group] = proc_state_and_group(pid);
    if (in_group == group && state != 'Z' && state != 'X' && state != '?') members.push_back(pid);
  }
  return members;
}

}  // namespace vantorelle::testing
