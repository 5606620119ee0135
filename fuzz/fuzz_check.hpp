#pragma once
// What a fuzz target does when a property it checks does not hold: print the
// reason and abort, so libFuzzer keeps the input as a crash.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vantorelle::fuzz {

[[noreturn]] inline void property_failed(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace vantorelle::fuzz

#define FUZZ_CHECK(cond, ...) \
  do {                        \
    if (!(cond)) ::vantorelle::fuzz::property_failed(#cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)
