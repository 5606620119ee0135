#pragma once
// What /proc says of process groups, for tests of children that must take
// what they started with them.

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vantorelle::testing {

// The state letter and the process group of a process ('?' and -1 once it
// is gone).
inline std::pair<char, pid_t> proc_state_and_group(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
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
