#include "srt_relay/telemetry/relay_telemetry.hpp"

#include <utility>

#include "common/log.hpp"

namespace vantorelle {

void RelayBookkeeping::event(std::string_view what) const {
  if (!label) return;
  std::string text = *label;
  text += ' ';
  text += what;
  events.push(std::move(text));
}

void RelayBookkeeping::connected() const {
  if (tracked) telemetry.tracker.set_connected(key, true);
  event("connected");
  telemetry.traffic.mark_connected(key);
  telemetry.diagnostics.record_connected(key);
}

void RelayBookkeeping::disconnected() const {
  if (tracked) telemetry.tracker.set_connected(key, false);
  if (!event_after_tables) event("disconnected");
  telemetry.traffic.mark_disconnected(key);
  telemetry.diagnostics.record_disconnected(key);
  if (event_after_tables) event("disconnected");
}

void RelayBookkeeping::report_failure(std::string message) const {
  append_log(message);
  record_error(std::move(message));
}

}  // namespace vantorelle
