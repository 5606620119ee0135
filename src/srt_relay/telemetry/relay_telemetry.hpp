#pragma once
// The telemetry of the relays behind one facade: the traffic table, the SRT
// statistics table, the endpoint diagnostics, the connection tracker and
// what the outputs have on air, and the one connect/disconnect bookkeeping
// every relay records its connections through.
//
// A shared handle, like each table in it: copies refer to the same tables.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/repeated_lines.hpp"
#include "config/event_log.hpp"
#include "srt_relay/telemetry/connection_tracker.hpp"
#include "srt_relay/telemetry/endpoint_diagnostics.hpp"
#include "srt_relay/telemetry/on_air.hpp"
#include "srt_relay/telemetry/srt_socket_stats.hpp"
#include "srt_relay/telemetry/traffic_stats.hpp"

namespace vantorelle {

struct RelayTelemetry {
  ConnectionTracker tracker;
  TrafficStats traffic;
  EndpointDiagnostics diagnostics;
  SrtSocketStats srt_stats;
  OnAirTable on_air;

  // Clears a key from every table, for a relay that is gone for good (its
  // site or station deleted): a later relay under the same key starts from
  // nothing.
  void forget(std::string_view key) const;
};

// One relay key's connections. A relay that holds one connection at a time
// books each with connected() and disconnected(), always in this order:
// - connected: tracker set (when tracked), "{label} connected" (when
//   labelled), traffic restarted from zero, the connection counted in the
//   diagnostics;
// - disconnected: tracker cleared, "{label} disconnected", traffic's
//   connected time cleared (counters kept), diagnostics' last_disconnected
//   set.
// A key that several receivers hold at once (a site's return feed: every
// receiver of the site calls under the site's key) books each receiver
// with receiver_connected() and receiver_disconnected(): its own event,
// under the label it came with, and its connection in the diagnostics;
// the key's tracker and traffic only for the first receiver to connect and
// the last one to leave, so a second receiver neither restarts the counters
// nor, leaving first, ends the key's connected time. A receiver's
// disconnect writes its event after the tables.
// The statistics forwarder (stats_forwarder.hpp) is started after the
// connection is booked and aborted before its end is, by the relay itself,
// since SRT relays close their connection in between.
struct RelayBookkeeping {
  // The task and statistics key.
  std::string key;
  // "Source {name}", "Program-out for {name}"; none: the relay writes no
  // events (slot pushes, outputs).
  std::optional<std::string> label;
  // The connection tracker is set and cleared (every relay but the outputs
  // and the return feed, which the tracker does not follow).
  bool tracked = true;
  RelayTelemetry telemetry;
  EventLog events;
  // The key's traffic counters (TrafficStats::counter).
  TrafficCounter traffic;

  void connected() const;
  void disconnected() const;
  // `first`: no other receiver of the key is connected; `last`: none is
  // left, nor about to be booked.
  void receiver_connected(std::string_view receiver_label, bool first) const;
  void receiver_disconnected(std::string_view receiver_label, bool last) const;
  // One forwarded message or datagram of `bytes` bytes.
  void count(std::uint64_t bytes) const { traffic.add(bytes); }
  // The key's last error, not logged.
  void record_error(std::string message) const { telemetry.diagnostics.record_error(key, std::move(message)); }
  // A failure: it becomes the key's last error and goes to the log, where
  // the same text again is written at most once a minute, with how often it
  // came meanwhile (a station that is down is called every 2 s, for hours;
  // a refused encoder redials many times a second). A connection lets the
  // next failure be logged at once.
  void report_failure(std::string message) const;
  // The same, where the log line and the last error say it differently; the
  // log line decides what counts as the same failure again.
  void report_failure(std::string log_line, std::string last_error) const;
  // A caller turned away (a wrong passphrase, a site that is taken): the
  // key's last error, and a log line limited as a failure's is, but apart
  // from the failures: callers from anywhere may come in any number, and a
  // crowd of them is summarised instead of pushing the relay's own failures
  // out of the log. A connection does not make them news again.
  void report_refusal(std::string line, const boost::asio::ip::address& caller) const;

  // The failures and the refusals logged, each shared by the copies of one
  // relay's bookkeeping; none: every line is logged.
  std::shared_ptr<RepeatedLines> failure_lines;
  std::shared_ptr<RepeatedLines> refusal_lines;

 private:
  void book_connected(std::optional<std::string_view> event_label, bool first) const;
};

}  // namespace vantorelle
