#include "srt_relay/telemetry/relay_telemetry.hpp"

#include <string>
#include <utility>

#include "common/log.hpp"

namespace vantorelle {

void RelayTelemetry::forget(std::string_view key) const {
  tracker.set_connected(key, false);
  traffic.remove(key);
  diagnostics.remove(key);
  srt_stats.remove(key);
  on_air.remove(key);
}

void RelayBookkeeping::event(std::string_view what) const {
  if (!label) return;
  std::string text = *label;
  text += ' ';
  text += what;
  events.push(std::move(text));
}

void RelayBookkeeping::connected() const {
  if (failure_lines) failure_lines->clear();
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
  std::string last_error = message;
  report_failure(std::move(message), std::move(last_error));
}

void RelayBookkeeping::report_failure(std::string message, std::string last_error) const {
  if (failure_lines) {
    failure_lines->log(message);
  } else {
    append_log(message);
  }
  record_error(std::move(last_error));
}

}  // namespace vantorelle
