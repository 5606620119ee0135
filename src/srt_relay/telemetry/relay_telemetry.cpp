#include "srt_relay/telemetry/relay_telemetry.hpp"

#include <chrono>
#include <mutex>
#include <optional>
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

namespace {
constexpr auto kRepeatedFailureLogEvery = std::chrono::minutes(1);
}  // namespace

void RelayBookkeeping::event(std::string_view what) const {
  if (!label) return;
  std::string text = *label;
  text += ' ';
  text += what;
  events.push(std::move(text));
}

void RelayBookkeeping::connected() const {
  if (failure_lines) {
    std::lock_guard lock(failure_lines->mutex);
    failure_lines->last.clear();
    failure_lines->repeated = 0;
  }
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
  std::optional<std::string> line;
  if (!failure_lines) {
    line = message;
  } else {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(failure_lines->mutex);
    FailureLines& lines = *failure_lines;
    if (message != lines.last || now - lines.logged_at >= kRepeatedFailureLogEvery) {
      line = message;
      if (message == lines.last && lines.repeated > 0) {
        *line += " (";
        *line += std::to_string(lines.repeated);
        *line += lines.repeated == 1 ? " more time since the last line)" : " more times since the last line)";
      }
      lines.last = message;
      lines.logged_at = now;
      lines.repeated = 0;
    } else {
      ++lines.repeated;
    }
  }
  if (line) append_log(*line);
  record_error(std::move(last_error));
}

}  // namespace vantorelle
