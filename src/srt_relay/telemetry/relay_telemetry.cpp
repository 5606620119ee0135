/*
 * Clears a key from each table, and routes one relay's connects, disconnects, failures and
 * refusals to the tracker, traffic, diagnostics, event log and rate-limited log lines. connected()
 * and receiver_connected() share book_connected, where `first` decides whether the failure
 * limiter, tracker and traffic are touched. Failures and refusals both end up as the key's last
 * error.
 */
#include "srt_relay/telemetry/relay_telemetry.hpp"

#include <string>
#include <utility>

#include "common/log.hpp"

namespace vantorelle {

void RelayTelemetry::forget(std::string_view key) const {
  // Passing false removes the key from the tracker's set, since the tracker has no remove of its
  // own.
  tracker.set_connected(key, false);
  traffic.remove(key);
  diagnostics.remove(key);
  srt_stats.remove(key);
  on_air.remove(key);
}

namespace {

void push_event(const EventLog& events, std::optional<std::string_view> label, std::string_view what) {
  // Example: label "Source cam" and what "connected" give the event "Source cam connected".
  if (!label) return;
  std::string text(*label);
  text += ' ';
  text += what;
  events.push(std::move(text));
}

}  // namespace

void RelayBookkeeping::book_connected(std::optional<std::string_view> event_label, bool first) const {
  if (first) {
    // Clearing only for the first receiver means a second receiver joining does not reset the
    // failure limiter.
    if (failure_lines) failure_lines->clear();
    if (tracked) telemetry.tracker.set_connected(key, true);
  }
  push_event(events, event_label, "connected");
  if (first) telemetry.traffic.mark_connected(key);
  telemetry.diagnostics.record_connected(key);
}

void RelayBookkeeping::connected() const { book_connected(label, true); }

void RelayBookkeeping::receiver_connected(std::string_view receiver_label, bool first) const {
  book_connected(receiver_label, first);
}

void RelayBookkeeping::disconnected() const {
  if (tracked) telemetry.tracker.set_connected(key, false);
  push_event(events, label, "disconnected");
  telemetry.traffic.mark_disconnected(key);
  telemetry.diagnostics.record_disconnected(key);
}

void RelayBookkeeping::receiver_disconnected(std::string_view receiver_label, bool last) const {
  if (last) {
    if (tracked) telemetry.tracker.set_connected(key, false);
    telemetry.traffic.mark_disconnected(key);
  }
  telemetry.diagnostics.record_disconnected(key);
  push_event(events, receiver_label, "disconnected");
}

void RelayBookkeeping::report_failure(std::string message) const {
  // The copy is needed because both arguments are moved on: the one message serves as both the log
  // line and the last error.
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

void RelayBookkeeping::report_refusal(std::string line, const boost::asio::ip::address& caller) const {
  if (refusal_lines) {
    refusal_lines->log(line, caller);
  } else {
    append_log(line);
  }
  record_error(std::move(line));
}

}  // namespace vantorelle
