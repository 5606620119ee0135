// The gateway's entry point: the runtime, then the gateway on it.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"

int main() {
  using namespace vantorelle;
  // The SRT library runs two threads per local port and one per receiving
  // connection; left to itself the C library would give many of them a heap
  // arena of their own, which holds on to memory none of them needs.
  // Nothing on the datagram path allocates, so two arenas cost nothing in
  // speed. MALLOC_ARENA_MAX, when set, still decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
  // The updater's requests run on the blocking pool, which the shutdown
  // joins: a request still in flight is abandoned rather than awaited to its
  // time-out. Made before the runtime, so it outlives every task.
  std::atomic<bool> updater_stop{false};
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception&) {
    return 101;  // "Failed building the Runtime": nothing can be logged yet
  }
  int status = 0;
  try {
    status = run_gateway(*runtime, updater_stop);
  } catch (const std::exception& e) {
    append_log(std::string("panic: ") + e.what());
    status = 101;
  }
  updater_stop = true;
  runtime->shutdown();
  flush_log();
  return status;
}
