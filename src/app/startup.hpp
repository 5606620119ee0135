#pragma once
// The gateway's process: start-up in a fixed order, serving the dashboard and
// API on port 8080 (or handing over to a copy that already serves it), then
// an orderly stop on Ctrl-C / SIGTERM or the tray's Quit.

#include <atomic>

namespace vantorelle {

class Runtime;

// Runs the gateway on `runtime` until it is asked to stop; the exit status.
// `updater_stop` is raised by the caller once this returns, so a transports
// update still in flight on the blocking pool is abandoned. Throws on a
// failure that ends start-up (logged by the caller as "panic: ...").
int run_gateway(Runtime& runtime, const std::atomic<bool>& updater_stop);

}  // namespace vantorelle
