#pragma once
// The number of threads this process runs, for tests of who starts and ends
// thread groups.

#include <cstddef>
#include <filesystem>
#include <thread>

namespace vantorelle::testing {

// A sanitizer starts a thread of its own with the first thread the program
// makes, so one is made and ended before the first count.
inline std::size_t thread_count() {
  static const bool warm = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warm;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace vantorelle::testing
