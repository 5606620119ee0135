#pragma once
// The relays that connect the gateway to a station over SRT and UDP:
// - slot_push_task: one per slot of an SRT station; calls the slot port and
//   sends whatever the configuration routes to the slot (run_push_loop, with
//   the slate after 5 s of silence while the slot is routed);
// - program_out_pull: one per SRT station; calls the station's program-out
//   port and republishes what it receives on the station's program-output
//   group (as a site ingest does: fabric_publish.hpp), where it can be
//   routed like a site's feed;
// - udp_output_task: one per UDP/MPEG-TS station with a destination port;
//   sends the datagrams of the station's source group to the station.
//
// Each runs as a named task until aborted; a routing change never restarts
// one (the push and the UDP output keep their connection or socket and only
// change the group they read). The station's address, ports and SRT
// settings are those given at start.
//
// Bookkeeping, in this order: on connect the connection tracker, the traffic
// entry, the diagnostics entry, then the statistics forwarder; every
// forwarded datagram counted in the traffic entry; on disconnect the
// forwarder stopped, the connection closed, then tracker, traffic and
// diagnostics again. A failed call is logged and recorded as the key's last
// error, and called again after 2 s; an ended connection is booked as a
// disconnect (not logged) and called again after 2 s. A slot push's
// datagrams that do not go out (the send buffer full, or refused by the
// connection) are recorded as the key's last error with their count and
// logged as "push to {station}:{port}: ..." once a minute while it goes on;
// the connection stays. An abort books nothing: whoever stops the task
// clears its tracker key.
//
// None of them ends by itself: a socket that cannot be made (the
// program-out pull's sender, the UDP output's socket) and a UDP output
// receive that fails are logged, recorded as the key's last error
// (output_{station} for the UDP output) and tried again after the retry
// delay (2 s). The waits come from the relay context's timings.
//
// A station passphrase outside 10 to 79 bytes never gives an unencrypted
// link: the call fails with that error, which is logged and recorded (the
// passphrase itself is never written anywhere).
//
// Input records are aggregates: bind one to a local before handing it to a
// task body (g++ 12 destroys a braced temporary inside co_await twice).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "srt/socket.hpp"
#include "srt_relay/relay_context.hpp"

namespace vantorelle {

// The beginnings of a station's relay keys below; ids that begin so are not
// taken from a URL.
inline constexpr std::string_view kSlotPushKeyPrefix = "push_";
inline constexpr std::string_view kProgramOutKeyPrefix = "program_out_";
inline constexpr std::string_view kOutputKeyPrefix = "output_";

// "push_{station}:{slot}": the slot push's task key, statistics key and
// SRT stream id.
std::string slot_push_key(const DestinationId& slot);
// "program_out_{station}".
std::string program_out_key(std::string_view station_id);
// "output_{station}": the task key of a station's single output (UDP, RTMP,
// RIST, NDI); the UDP, RTMP and RIST outputs record what they send under it
// (see output_activity.hpp).
std::string output_key(std::string_view station_id);
// The keys of what an SRT station runs, in the order they start: its three
// slot pushes, then its program-out pull.
std::vector<std::string> srt_station_relay_keys(std::string_view station_id);
// Every key a station's relays may run under, whatever its protocol: the
// SRT station's keys, then its single output. A new kind of station relay
// joins here, so that starting, restarting and stopping all know it.
std::vector<std::string> station_relay_keys(std::string_view station_id);
// "Program-out for {name}": the program-out pull's label in events.
std::string program_out_label(std::string_view station_name);
struct SlotPushInputs {
  DestinationId slot;
  // The station's host and the slot's port.
  SrtEndpoint remote;
  std::optional<std::uint32_t> srt_latency_ms;
  std::optional<std::string> srt_passphrase;
  RelayContext context;
};

// The inputs of slot `slot` (1 to 3) of `station`, from its record now.
SlotPushInputs slot_push_inputs(const Destination& station, std::uint32_t slot, RelayContext context);

// Calls the slot and pushes its routed feed, for ever; see the header note.
boost::asio::awaitable<void> slot_push_task(SlotPushInputs inputs);

struct ProgramOutInputs {
  Destination station;
  RelayContext context;
};

// Calls the station's program-out port without a stream id and republishes
// what it receives on the station's program-output group; writes
// "Program-out for {name} connected" and "... disconnected" events. Runs
// until aborted.
boost::asio::awaitable<void> program_out_pull(ProgramOutInputs inputs);

struct UdpOutputInputs {
  std::string station_id;
  // The station's host and its destination port.
  boost::asio::ip::udp::endpoint destination;
  RelayContext context;
};

// The inputs of `station`'s UDP output; none when it has no destination port
// (such a station gets no output task).
std::optional<UdpOutputInputs> udp_output_inputs(const Destination& station, RelayContext context);

// Sends the datagrams of the station's source group to the destination from
// one socket kept for the task's life (the station always sees the same
// source port), following the station's `source` at least every 250 ms. A
// site that sends RTP reaches the station in its own RTP datagrams, as it
// sent them (the group, and every other reader, carries the packets). The
// group is read through the datagram pump: its sink sends each batch on, on
// the pump's thread, without waiting, and the task only follows the route
// (the old group's watch ends before the new one's starts; none while the
// station has no source). No slate, no connection bookkeeping; a send the
// socket cannot take now drops the datagram. Each datagram sent is counted
// under output_{station}, which reads as sending until nothing has gone out
// for the UDP silence span (2 s). A socket that cannot be opened or a
// receive that fails is logged, recorded under output_{station} and tried
// again after the retry delay.
boost::asio::awaitable<void> udp_output_task(UdpOutputInputs inputs);

}  // namespace vantorelle
