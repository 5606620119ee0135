#pragma once
// The one way tests wait for something another thread or process does:
// poll a condition until it holds or a deadline passes.

#include <chrono>
#include <thread>

namespace vantorelle::testing {

// Polls `condition` every `every` until it holds (true) or `limit` has passed
// (false, after one last look).
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return static_cast<bool>(condition());
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace vantorelle::testing
