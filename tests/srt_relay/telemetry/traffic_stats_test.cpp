#include "srt_relay/telemetry/traffic_stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// Counts heap allocations so that the per-datagram path can be shown to make
// none once its key exists.
namespace {
std::atomic<long> g_allocations{0};
}

// These replacements pair malloc with free; GCC cannot see that once they
// are inlined into library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vantorelle {
namespace {

TEST(TrafficStatsTest, CountingAKnownKeyAllocatesNothing) {
  TrafficStats traffic;
  const std::string key = "push_vmix-12:3-with-a-key-longer-than-small-strings";
  traffic.mark_connected(key);
  const long before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) traffic.counter(key).add(1316);
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(traffic.get(key).packets_total, 1000u);
}

}  // namespace
}  // namespace vantorelle
