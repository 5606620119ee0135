#pragma once
// The FFmpeg bridges: RTMP and RIST carried by FFmpeg children instead of a
// stack of our own.
//
// - The ingest bridge keeps one FFmpeg listening on a site's ingest port and
//   re-publishing the stream, copied, as MPEG-TS on the site's loopback
//   group. The site counts as connected from the moment its FFmpeg starts
//   (listening) until that FFmpeg exits; 2 s later a new one listens.
// - The output bridge keeps one FFmpeg reading the group routed to a station
//   and sending it, copied, to the station. It follows the routing every
//   250 ms: another feed kills the child (and waits for it) before starting
//   one on the new group; unrouting leaves the child on the old group (the
//   on-air table says which feed it still carries); a child that exits is
//   started again at the next pass, its failure said with what FFmpeg wrote
//   last on its standard error; a start that fails is logged once and not
//   tried again until the station's source changes.
//
// Every relay child (both bridges, the slate, NDI) runs the transports
// program, resolved once when its task starts, from an argument vector
// (never a shell), with /dev/null as its standard streams, and starts with
// "-hide_banner -loglevel error -nostdin". A child belongs to its task: an
// aborted task kills and reaps it on the way out.
//
// Nothing an operator types can become an FFmpeg option: hosts are IPv4
// addresses we format, ports are numbers, and texts (the RTMP path, the site
// id) only ever appear inside a URL, where whitespace and control characters
// are percent-encoded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/child_process.hpp"
#include "config/model.hpp"
#include "srt_relay/multicast.hpp"
#include "srt_relay/relay_context.hpp"

namespace vantorelle {

// "-hide_banner", "-loglevel", "error", "-nostdin".
const std::vector<std::string>& relay_ffmpeg_prefix();

// Where a relay child writes a group: "udp://{addr}:{port}?pkt_size=1316&localaddr=127.0.0.1"
// (seven transport packets per datagram, sent from the loopback interface).
std::string fabric_output_url(const MulticastGroup& group);
// Where a child reads a group: "udp://{addr}:{port}?localaddr=127.0.0.1"
// (joined on the loopback interface; FFmpeg shares a multicast port with
// every other reader by default).
std::string fabric_input_url(const MulticastGroup& group);

// A text placed in a URL's path: bytes up to and including the space, and
// DEL, become %XX (upper-case hex); everything else stays, so stream keys
// with '?', '=' or '&' reach the server as typed.
std::string escape_url_path(std::string_view text);

// Input arguments of a site's ingest bridge:
//   "-listen", "1", "-i", "rtmp://0.0.0.0:{5000+N}/live/{site id}"
std::vector<std::string> rtmp_input_args(const Source& site);
//   "-i", "rist://@0.0.0.0:{5000+N}"
std::vector<std::string> rist_input_args(const Source& site);

// Output arguments of a station's output bridge:
//   "-c", "copy", "-f", "flv", "rtmp://{host}:{port}/{path}"
std::vector<std::string> rtmp_output_args(const Ipv4& host, std::uint16_t port, std::string_view path);
//   "-c", "copy", "-f", "mpegts", "rist://{host}:{port}"
std::vector<std::string> rist_output_args(const Ipv4& host, std::uint16_t port);

// The whole argument list (after the program) of an ingest child:
// prefix, input arguments, "-c", "copy", "-f", "mpegts", fabric_output_url(group).
std::vector<std::string> ingest_bridge_args(const std::vector<std::string>& input_args, const MulticastGroup& group);
// ... and of an output child: prefix, progress_report_args(port) when a
// port is given, "-i", fabric_input_url(group), output arguments.
std::vector<std::string> output_bridge_args(const MulticastGroup& group, const std::vector<std::string>& output_args,
                                            std::optional<std::uint16_t> progress_port = std::nullopt);

// Makes an output child report, every half second, how many bytes it has
// written to the station: "-progress", "udp://127.0.0.1:{port}",
// "-stats_period", "0.5" (one datagram of key=value lines per report).
std::vector<std::string> progress_report_args(std::uint16_t port);

// "{scheme}://{host}:{port}" of an output URL, without its path (an RTMP
// path may be a stream key).
std::string output_address(std::string_view url);

// Why an output child that ended by itself failed, from the tail of what it
// wrote on its standard error: its last line that says something (FFmpeg
// ends some with an empty reason, "... -- "), without FFmpeg's
// "[name @ 0x...] " prefix (which differs from child to child) and without
// a leading "{url}: ", with the URL shown as output_address and its path as
// "…" wherever else they appear; none when it wrote nothing.
std::optional<std::string> output_failure_reason(std::string_view errors, std::string_view url);

// "ffmpeg output to {output_address(url)} failed: {reason}", the reason
// being output_failure_reason, else how the child ended ("it exited with
// status N", "it was killed by signal N").
std::string output_failure_text(std::string_view url, std::string_view errors, const ExitStatus& status);

// The last "total_size=" value of one progress report; none when the report
// holds no such line with a number (FFmpeg writes "N/A" before its output is
// open).
std::optional<std::uint64_t> progress_total_size(std::string_view report);

// Awaits the child's exit and reaps it. A failed wait is swallowed (the
// child is then killed when its owner drops it); an abort is not.
boost::asio::awaitable<void> await_child_exit(ChildProcess& child);

// Kills the child and awaits its reaping. A failure to do either is no
// reason to keep a relay from moving on (the handle's destructor still
// reaps it) and is swallowed; an abort is not.
boost::asio::awaitable<void> kill_and_reap(ChildProcess& child);

// A UDP socket of the task's own on 127.0.0.1, with a port of the system's
// choice, in non-blocking mode: where a relay's child sends to the relay
// (an output child's progress reports, the slate's looper).
Expected<boost::asio::ip::udp::socket, boost::system::error_code> open_loopback_receiver(
    const boost::asio::any_io_executor& executor);

// Runs until its task is aborted: start FFmpeg with ingest_bridge_args; on
// success report the connection (with bookkeeping) and await the child's
// exit, then report the disconnection; on a failed start log
// "ffmpeg ingest bridge failed to spawn ({program}): {error}" and record it
// as the key's last error. Then the retry delay (2 s), and again. Never
// adds traffic: FFmpeg writes the group itself.
boost::asio::awaitable<void> run_ffmpeg_ingest_bridge(std::vector<std::string> input_args,
                                                      std::optional<RelayBookkeeping> bookkeeping,
                                                      MulticastGroup group, RelayTimings timings = {},
                                                      std::filesystem::path data_folder = {});

// The bodies of a site's named task (key: the site id) for an RTMP or a RIST
// site: the matching input arguments, the site's bookkeeping and its group.
boost::asio::awaitable<void> rtmp_source_ingest(Source site, RelayContext context);
boost::asio::awaitable<void> rist_source_ingest(Source site, RelayContext context);

// The body of a station's "output_{id}" task: follows station_source_address
// (the context's configuration) at once and then every route check (250 ms)
// as described above. A failed start logs
// "ffmpeg output bridge failed to spawn ({program}): {error}" and records it
// as output_{id}'s last error; a child that ends by itself is reported
// (output_failure_text) through the key's bookkeeping: its last error, and a
// log line, the same text at most once a minute. Writes nothing to the
// tracker or the event log. What the child reports written to the station is
// counted under output_{id} (bytes only: FFmpeg does not say in how many
// packets), which reads as sending until the child has written nothing more
// for the UDP silence span (2 s), each spell booked as a connection; see
// output_activity.hpp. The feed its child reads is booked as what output_{id}
// carries in the on-air table.
boost::asio::awaitable<void> run_ffmpeg_output_bridge(std::string station_id, std::vector<std::string> output_args,
                                                      RelayContext context);

}  // namespace vantorelle
