#pragma once
// Site ingest over SRT and UDP: one task per site takes the site's feed on
// its ingest port (0.0.0.0, port 5000 + index) and republishes every SRT
// message or UDP datagram, unchanged, on the site's loopback group, keeping
// the site's connection state, traffic, diagnostics and events as it goes.
//
// Both tasks run until aborted. They end by themselves only when the
// listener cannot be bound (an address that is not available is retried
// every 2 s, at most 30 attempts in all; any other bind error ends the task
// at once), when the sender socket cannot be made, when the SRT listener
// stops delivering calls, or when a UDP receive fails. An abort records no
// disconnect: whoever stops an ingest clears its tracker key.
//
// What the tasks promise their peers and readers:
// - SRT: any stream id is accepted; the site's latency and passphrase apply.
//   A passphrase outside 10 to 79 bytes fails the bind with a clear error and
//   never gives an unencrypted listener. One caller is served at a time: a
//   call that arrives while a connection is being served is refused with the
//   standard "conflict" reason (1409), so no caller ever believes it delivers
//   while nothing reads it. Calls are taken again once the served one ends.
// - UDP: datagrams from any number of senders are merged. The first datagram
//   after a silence counts as a connection, 2 s without one as its end. A
//   datagram longer than 2048 bytes never reaches the group (not even
//   truncated): it is dropped, recorded as the site's last error, and the
//   ingest goes on.
// - No passphrase ever reaches the log, the diagnostics or the events.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/model.hpp"
#include "srt_relay/telemetry/connection_tracker.hpp"
#include "srt_relay/telemetry/endpoint_diagnostics.hpp"
#include "config/event_log.hpp"
#include "peplink/links.hpp"
#include "peplink/state.hpp"
#include "srt_relay/telemetry/srt_socket_stats.hpp"
#include "srt_relay/telemetry/traffic_stats.hpp"

namespace vantorelle {

// What one site's ingest reports through, built once per ingest task. The
// steps keep one order for every ingest: tracker, event, traffic,
// diagnostics.
struct IngestBookkeeping {
  // The site id: its key in the tracker and the statistics tables.
  std::string key;
  // "Source {name}".
  std::string label;
  ConnectionTracker tracker;
  EventLog events;
  TrafficStats traffic;
  EndpointDiagnostics diagnostics;

  static IngestBookkeeping for_site(const Source& site, ConnectionTracker tracker, EventLog events,
                                    TrafficStats traffic, EndpointDiagnostics diagnostics);

  // Tracker set, "{label} connected", traffic restarted from zero,
  // connection counted in the diagnostics.
  void connected();
  // Tracker cleared, "{label} disconnected", traffic's connected_since
  // cleared (counters kept), diagnostics' last_disconnected set.
  void disconnected();
  // One forwarded message or datagram of `bytes` bytes.
  void count(std::uint64_t bytes) { traffic.add(key, bytes); }
  // The key's last error.
  void record_error(std::string message) { diagnostics.record_error(key, std::move(message)); }
};

// "Source {name}".
std::string ingest_label(std::string_view site_name);

// 5000 + index, taken modulo 65536.
std::uint16_t ingest_port(std::uint32_t index);

// How an ingest listens. The defaults are the gateway's own; tests shorten
// the waits or bind an address of their choice.
struct IngestListenOptions {
  boost::asio::ip::address_v4 address = boost::asio::ip::address_v4::any();
  std::chrono::milliseconds bind_retry_delay{2000};
  // Silence after which a UDP sender counts as gone.
  std::chrono::milliseconds udp_silence{2000};
};

// Links the site to the Peplink device whose configured subnet, and only
// that one, holds `peer`, or forgets the site's link when none or several
// do. Without a Peplink state nothing changes. When a device is found and
// bookkeeping is given, the event "{label}: connected via Peplink device
// {name}" is written, with the device's name from the latest poll (its sn
// when the poll does not list it). Reads peplink_config.json afresh (writing
// the default file when it is missing); a file that cannot be read counts as
// no subnets.
void identify_peplink_peer(const std::optional<PeplinkState>& state, PeplinkLinks& links, std::string_view site_id,
                           const boost::asio::ip::address& peer, IngestBookkeeping* bookkeeping);

// The ingest task of a site whose protocol is Srt; key = the site id. The
// SRT statistics of each connection go to `srt_stats` under the key (the
// receiving side's figures) while it lasts.
boost::asio::awaitable<void> srt_source_ingest(Source site, ConnectionTracker tracker, EventLog events,
                                               TrafficStats traffic, EndpointDiagnostics diagnostics,
                                               SrtSocketStats srt_stats, std::optional<PeplinkState> peplink,
                                               PeplinkLinks links, IngestListenOptions options = {});

// The ingest task of a site whose protocol is UdpMpegTs; key = the site id.
boost::asio::awaitable<void> udp_source_ingest(Source site, ConnectionTracker tracker, EventLog events,
                                               TrafficStats traffic, EndpointDiagnostics diagnostics,
                                               std::optional<PeplinkState> peplink, PeplinkLinks links,
                                               IngestListenOptions options = {});

}  // namespace vantorelle
