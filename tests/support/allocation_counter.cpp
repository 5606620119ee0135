// The counting replacements of operator new and delete declared by
// allocation_counter.hpp. They live in a file of their own, built into an
// object library: a test file that defined them itself let GCC inline them
// into library code at -O2 and see malloc paired with operator delete
// (-Werror=mismatched-new-delete in a Release build with tests).

#include "support/allocation_counter.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
std::atomic<long> g_allocations{0};
thread_local bool g_counting = false;

// The stack of the first counted allocation, taken by the thread that made
// it. backtrace() may allocate the first time it runs, so it is warmed up
// when counting is first switched on and never counted.
std::array<void*, 48> g_first_stack{};
std::atomic<int> g_first_depth{0};

std::atomic<const char*> g_ignored_library{nullptr};

// Whether a frame of the calling thread's stack lies in the ignored library.
// Runs with counting off: neither backtrace() (warmed up) nor dladdr()
// allocates, and nothing they do is counted.
bool inside_ignored_library() {
  const char* part = g_ignored_library.load();
  if (part == nullptr) return false;
  std::array<void*, 64> frames{};
  const int depth = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  for (int i = 0; i < depth; ++i) {
    Dl_info info{};
    if (::dladdr(frames[static_cast<std::size_t>(i)], &info) != 0 && info.dli_fname != nullptr &&
        std::strstr(info.dli_fname, part) != nullptr) {
      return true;
    }
  }
  return false;
}

void* allocate(std::size_t size) noexcept {
  if (g_counting) {
    g_counting = false;
    const bool ignored = inside_ignored_library();
    g_counting = true;
    if (ignored) return std::malloc(size ? size : 1);
  }
  if (g_counting && g_allocations.fetch_add(1, std::memory_order_relaxed) == 0) {
    g_counting = false;
    g_first_depth.store(::backtrace(g_first_stack.data(), static_cast<int>(g_first_stack.size())));
    g_counting = true;
  }
  return std::malloc(size ? size : 1);
}
}  // namespace

namespace vantorelle::testing {
void count_allocations_on_this_thread(bool on) {
  if (on) {
    static const bool warm = [] {
      std::array<void*, 2> frames{};
      ::backtrace(frames.data(), static_cast<int>(frames.size()));
      return true;
    }();
    (void)warm;
  }
  g_counting = on;
}
void ignore_allocations_inside(const char* part) { g_ignored_library.store(part != nullptr && *part != 0 ? part : nullptr); }
long counted_allocations() { return g_allocations.load(); }
void reset_counted_allocations() {
  g_first_depth.store(0);
  g_allocations.store(0);
}
void print_first_counted_allocation() {
  const int depth = g_first_depth.load();
  if (depth > 0) ::backtrace_symbols_fd(g_first_stack.data(), depth, STDERR_FILENO);
}
}  // namespace vantorelle::testing

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
