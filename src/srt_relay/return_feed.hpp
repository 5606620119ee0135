#pragma once
// Return feeds: every site receives its return feed by calling the gateway
// over SRT on port 5000 and naming itself with the stream id
// "return_site_{index}". One listener (the return multiplexer) serves all
// sites; each accepted connection gets a task of its own that sends the
// site whatever its return route names, falls back to the slate, and
// mirrors everything it sends onto the site's return group, where the
// site's return thumbnail is taken.
//
// What the multiplexer promises:
// - It listens on 0.0.0.0:5000 with 120 ms latency and no encryption,
//   whatever the site's own SRT settings (those are for its ingest). An
//   encrypted caller is refused by SRT.
// - A caller is matched when its stream id equals "return_site_{index}" of a
//   configured site byte for byte (no leading zeros, case-sensitive, nothing
//   trailing). The configuration is read at each call, under its read lock,
//   so a site added after start-up is matched on its first call. The site's
//   record is copied at that moment; later edits or the site's deletion do
//   not reach the running connection.
// - Any other caller (no stream id, an unknown one) is refused with the SRT
//   user-defined reason 1 and logged as
//   "return connection rejected: no source matches stream_id {id} (caller
//   {address})", the id shown quoted with quotes, backslashes, control
//   characters and bytes that are not UTF-8 escaped, or as "(none)" when the
//   caller sent none. A receiver redials as soon as it is refused: each
//   stream id of each caller address is logged once, then at most once a
//   minute with how often it came meanwhile. Nothing else records a refusal.
// - When port 5000 cannot be bound it logs
//   "return multiplexer listener failed to bind port 5000: {error}", records
//   "listener failed to bind port 5000: {error}" as the last error of
//   "return_multiplexer" and of every configured site's "return_{site}", and
//   ends. It never retries.
// - A caller whose handshake fails after its stream id matched (an
//   encrypted caller, one that vanishes mid-handshake) is logged as
//   "return connection accept failed for {name} ({id}): {error}" and the
//   same text recorded as the last error of "return_{site id}".
// - Every connection of a site is served by the site's task, the named task
//   "return_{site id}" of the registry it is given, so stopping that key
//   ends all of them. A site may have any number of connections at once
//   (two receivers of one site's return feed, a decoder that calls again
//   before its old link has timed out): each gets the feed, none replaces
//   another. The first call of a site starts the task, later ones join it,
//   and the task ends once the last connection has ended and its closing
//   steps are done.
// - It ends when the listener stops delivering calls (logged as
//   "return multiplexer listener stopped: {error}"), and ends (closing the
//   listener) when aborted. Neither touches the return feeds already
//   running.
//
// What a site's return feeds do, key = "return_{site id}" (also its
// thumbnail id). Each connection: a "Return feed for {name} connected" event
// and the connection counted in the diagnostics; then run_push_loop on the
// site's return route with the slate when unrouted (5 s after that
// connection began when nothing was routed, at once when a route is removed);
// its routed datagrams count in the traffic. When its push ends, however it
// ends, it is closed and not retried (the site calls again), its disconnect
// recorded in the diagnostics and "Return feed for {name} disconnected"
// written; its end is not logged. Datagrams its push cannot send (the send
// buffer full, or refused by the connection) are recorded as the key's
// last error with their count and logged as "Return feed for {name}
// ({site id}): ..." once a minute while it goes on; the connection stays.
// The site as a whole, from its first connection until its last has ended:
// the traffic restarted from zero once at the start (a second receiver does
// not reset it) and its connected time cleared at the end; the thumbnail
// "thumb-{key}" started on the site's return group (a refusal, e.g. one
// still running, is ignored), then stopped and "{key}.jpg" deleted at the
// end; one connection at a time mirrors what it sends onto the return group
// and has its sending side's SRT statistics forwarded under the key, the
// next one taking over when it ends. An abort skips every closing step.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/named_task_registry.hpp"
#include "config/model.hpp"
#include "srt/socket.hpp"
#include "srt_relay/relay_context.hpp"
#include "srt_relay/thumbnail_service.hpp"

namespace vantorelle {

// The one port every site calls for its return feed.
inline constexpr std::uint16_t kReturnListenPort = 5000;
// The task key of the multiplexer, and the diagnostics key of its failures.
inline constexpr std::string_view kReturnMultiplexerKey = "return_multiplexer";
// The user-defined SRT refusal reason given to callers no site matches.
inline constexpr int kReturnRejectReason = 1;

// "return_site_{index}": the stream id a site calls with.
std::string return_stream_id(std::uint32_t index);
// The beginning of every site's return feed key.
inline constexpr std::string_view kReturnFeedKeyPrefix = "return_";
// "return_{site id}": the statistics key and thumbnail id of a site's return
// feed (return_site-3 for site-3, whose stream id is return_site_3).
std::string return_feed_key(std::string_view site_id);
// "Return feed for {name}": the start of the feed's event texts.
std::string return_feed_label(std::string_view site_name);

// The first site (in `remote_sites` order) whose return_stream_id equals
// `stream_id` exactly, copied; none when no site does.
std::optional<Source> match_return_site(const MatrixState& config, std::string_view stream_id);

// A stream id as the refusal log line shows it: "(none)" when absent, else
// quoted as every message quotes a text (quote_for_message). Never holds a
// raw control character.
std::string stream_id_debug_text(std::optional<std::string_view> stream_id);

// The body of the task "return_multiplexer"; see the header note. Return
// feeds are started in `feeds` under "return_{site id}".
boost::asio::awaitable<void> return_multiplexer(RelayContext context, ThumbnailService thumbnails,
                                                NamedTaskRegistry feeds);

}  // namespace vantorelle
