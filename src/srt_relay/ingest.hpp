#pragma once
// Site ingest over SRT and UDP: one task per site takes the site's feed on
// its ingest port (0.0.0.0, port 5000 + index) and republishes every byte of
// it on the site's loopback group, in datagrams of whole MPEG-TS packets of
// at most 1316 bytes (fabric_publish.hpp: a message that already is that
// goes on as it is, the packets of an RTP datagram go on without its header
// and the datagram itself reaches UDP stations, any other is re-cut into
// full datagrams, what it leaves over waiting at most the relay timings'
// recut_hold for the site's next message), keeping the site's connection
// state, traffic (counted as the site sent it), diagnostics and events as
// it goes.
//
// Both tasks run until aborted. They end by themselves only when the
// listener cannot be bound (an address that is not available is retried
// every 2 s, at most 30 attempts in all; any other bind error ends the task
// at once), logged and recorded as the site's last error. Whatever else
// stops them says why, in the log and the site's diagnostics, books a
// disconnect when a peer was connected, and starts over after the retry
// delay (2 s): a sender socket that cannot be made is tried again, an SRT
// listener that stops delivering calls and a UDP socket whose wait or
// receive fails are bound afresh. An abort records no disconnect: whoever
// stops an ingest clears its tracker key.
//
// Each new peer (an SRT connection, the first UDP datagram after a silence)
// is handed to the context's peer-identified callback after the connection
// is booked; the application wires the Peplink match in there.
//
// What the tasks promise their peers and readers:
// - SRT: any stream id is accepted; the site's latency and passphrase apply.
//   A passphrase outside 10 to 79 bytes fails the bind with a clear error and
//   never gives an unencrypted listener. One caller is served at a time: a
//   call that arrives while a connection is being served is refused with the
//   standard "conflict" reason (1409), so no caller ever believes it delivers
//   while nothing reads it. Calls are taken again once the served one ends.
//   A caller whose passphrase does not fit (none for an encrypted site,
//   another one, one for a site without) is refused by SRT in its handshake.
//   Every refusal is said as "{label} refused a caller from {address}: {why}",
//   in the log (once, then once a minute for the same caller and reason) and
//   as the site's last error. Messages may be of any size SRT allows (up to
//   1456 bytes, as srt-live-transmit sends at its defaults), whole packets
//   or not.
// - UDP: datagrams from any number of senders are merged. The first datagram
//   after a silence counts as a connection, 2 s without one as its end. A
//   datagram longer than 2048 bytes never reaches the group (not even
//   truncated): it is dropped, recorded as the site's last error, and the
//   ingest goes on. The socket has a receive buffer of 2 MiB, as the
//   gateway's other receivers; what the kernel drops when the ingest falls
//   behind even so is recorded as the site's last error with the count (at
//   most once a second) and logged (once a minute while it goes on).
// - No passphrase ever reaches the log, the diagnostics or the events.
//
// Both publish the group locally as well (publish_locally): the relays of
// this process watching the group take each message on the ingest's own
// thread, while FFmpeg children and other programs read it from the network.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/model.hpp"
#include "srt_relay/relay_context.hpp"

namespace vantorelle {

// "Source {name}".
std::string ingest_label(std::string_view site_name);

// The ingest task of a site whose protocol is Srt; key = the site id. The
// SRT statistics of each connection go to the context's SRT statistics
// under the key (the receiving side's figures) while it lasts.
boost::asio::awaitable<void> srt_source_ingest(Source site, RelayContext context);

// The ingest task of a site whose protocol is UdpMpegTs; key = the site id.
boost::asio::awaitable<void> udp_source_ingest(Source site, RelayContext context);

// Completes once the UDP port of the site's ingest (SRT, UDP and RIST sites)
// can be bound again, looked at every 50 ms, or after `limit`. An ingest's
// sockets close and its children are reaped when its task ends, but libsrt
// lets go of a closed listener's port only at a later round of its
// collector, seconds on; a site deleted meanwhile and added again as a UDP
// site (or any program) would find the port taken. RTMP and NDI sites
// complete at once.
boost::asio::awaitable<void> ingest_port_released(Source site, std::chrono::milliseconds limit);

}  // namespace vantorelle
