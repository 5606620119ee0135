/*
 * Builds a site's reporting bundle, keyed by the site id. It sends each connection start or end to
 * the tracker, the event log, the traffic table and the diagnostics in one fixed order; a failure
 * touches only the diagnostics.
 */
#include "srt_relay/ingest_bookkeeping.hpp"

#include <utility>

namespace vantorelle {

IngestBookkeeping IngestBookkeeping::for_site(const Source& site, ConnectionTracker tracker, EventLog events,
                                              TrafficStats traffic, EndpointDiagnostics diagnostics) {
  std::string label = "Source ";
  label += site.name;
  return IngestBookkeeping{site.id,           std::move(label),   std::move(tracker),
                           std::move(events), std::move(traffic), std::move(diagnostics)};
}

// Same four tables in the same order as disconnected(), so each start has a matching end.
void IngestBookkeeping::connected() {
  tracker.set_connected(key, true);
  events.push(label + " connected");
  traffic.mark_connected(key);
  diagnostics.record_connected(key);
}

void IngestBookkeeping::disconnected() {
  tracker.set_connected(key, false);
  events.push(label + " disconnected");
  traffic.mark_disconnected(key);
  diagnostics.record_disconnected(key);
}

void IngestBookkeeping::failed(std::string message) { diagnostics.record_error(key, std::move(message)); }

}  // namespace vantorelle
