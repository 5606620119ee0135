#pragma once
// What a site's ingest reports through: the site's key in the connection
// tracker and the statistics tables, the label its events carry, and the four
// shared tables. Every ingest (SRT, UDP, the FFmpeg bridges, NDI) reports a
// connection's start and end in the same order, so the dashboard never sees
// a site connected without its connection time or the other way round.

#include <string>

#include "config/model.hpp"
#include "connection_tracker.hpp"
#include "endpoint_diagnostics.hpp"
#include "event_log.hpp"
#include "traffic_stats.hpp"

namespace vantorelle {

struct IngestBookkeeping {
  std::string key;    // the site id
  std::string label;  // "Source {name}"
  ConnectionTracker tracker;
  EventLog events;
  TrafficStats traffic;
  EndpointDiagnostics diagnostics;

  // Key and label of the site, with the given handles.
  static IngestBookkeeping for_site(const Source& site, ConnectionTracker tracker, EventLog events,
                                    TrafficStats traffic, EndpointDiagnostics diagnostics);

  // Tracker set, "{label} connected", traffic restarted from zero with its
  // connection time, one more connect in the diagnostics.
  void connected();
  // Tracker cleared, "{label} disconnected", connection time cleared (the
  // counters stay), disconnect time recorded.
  void disconnected();
  // The message becomes the key's last error.
  void failed(std::string message);
};

}  // namespace vantorelle
