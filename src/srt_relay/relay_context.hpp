#pragma once
// What every relay is given instead of a list of handles: the telemetry
// facade, the event log, the configuration handle, the relay timings and the
// peer-identified callback, plus the test seams a relay still needs.
//
// A relay copies the context it is given; every handle in it is shared, so
// copies refer to the same tables, log and configuration.

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "common/expected.hpp"
#include "config/event_log.hpp"
#include "config/shared_config.hpp"
#include "srt_relay/telemetry/relay_telemetry.hpp"

namespace vantorelle {

// The relays' waits, with the Parts' values as defaults. Tests shorten them
// instead of sleeping through them.
struct RelayTimings {
  // A routed feed silent this long gives way to the slate.
  std::chrono::milliseconds feed_stale_after{5000};
  // Between a failed call or an ended connection and the next call, and
  // before a relay that ended by itself starts over.
  std::chrono::milliseconds retry_delay{2000};
  // The longest a relay waits before it looks at its route again.
  std::chrono::milliseconds route_check{250};
  // Silence after which a UDP sender counts as gone.
  std::chrono::milliseconds udp_silence{2000};
  // The longest whole packets of a re-cut feed (fabric_publish.hpp) wait for
  // the peer's next message to fill a datagram: when the peer pauses this
  // long they go out as they are. Peers that cut their feed send it in
  // bursts (a pipe's worth from their encoder) whose messages come
  // microseconds apart, or evenly, some milliseconds apart.
  std::chrono::milliseconds recut_hold{10};
  // A message an SRT relay reads later than its latency and this much after
  // the time the library was to deliver it is dropped (and counted) instead
  // of published: the relay has fallen that far behind, and a live receiver
  // has no use for it any more.
  std::chrono::milliseconds read_late_after{1000};
  // An ingest listener whose address is not available is bound again after
  // this delay, at most bind_attempts times in all.
  std::chrono::milliseconds bind_retry_delay{2000};
  int bind_attempts = 30;
  // A new SRT caller takes an ingest over from the connection being served
  // when that one has delivered nothing for this long: an encoder that comes
  // back (a restart, a cellular hand-over) is on air at once instead of
  // waiting until SRT's own time-out notices that its old link is dead.
  std::chrono::milliseconds takeover_after{1000};
  // The same from the served connection's own address: the encoder itself
  // calling again after a restart, which would otherwise be refused in the
  // second before its dead link counts as quiet (and many encoders give up
  // at a refusal).
  std::chrono::milliseconds takeover_after_from_same_peer{150};
  // An FFmpeg that encodes a feed onto a site's group (the NDI ingest) is
  // stuck, and its run ends as a failure and is tried again, when its input
  // keeps arriving but it publishes nothing:
  // - within ffmpeg_start_allowance of its start (opening its inputs
  //   included). At rest a 1080p encoder with audio publishes about a second
  //   after it starts, but on a machine busy with other encoders (or a
  //   parallel build) it was seen taking well over 10 s, and an allowance it
  //   misses restarts it for ever: a start-up that slow is the machine's
  //   load, not a fault. A minute covers a machine loaded many times over its
  //   cores; a start-up that is truly stuck costs a minute before the retry.
  // - for ffmpeg_publish_silence once it has published: a running encoder
  //   that stops is a fault, caught quickly.
  std::chrono::milliseconds ffmpeg_start_allowance{60000};
  std::chrono::milliseconds ffmpeg_publish_silence{10000};
  // A failure or refusal that keeps coming is logged again, and what the
  // log does not name one by one is summarised, at most this often
  // (common/repeated_lines.hpp).
  std::chrono::milliseconds repeated_lines_every{60000};
};

// A new peer on a site's ingest port: the site id, the ingest's label
// ("Source {name}") and the peer's IP address.
struct IdentifiedPeer {
  std::string site_id;
  std::string label;
  boost::asio::ip::address address;
};

// Called on the ingest's task at each new peer (an SRT connection, the first
// UDP datagram after a silence), right after the connection's bookkeeping.
// It must not block: whatever is slow goes to the blocking pool. The Peplink
// match (peplink/peer_match.hpp) is the one the application wires in.
using PeerIdentified = std::function<void(const IdentifiedPeer&)>;

// Makes a fabric sender socket (create_multicast_sender unless a test makes
// it fail).
using SenderFactory = std::function<Expected<boost::asio::ip::udp::socket, boost::system::error_code>(
    const boost::asio::any_io_executor&)>;

// Asked by a UDP ingest each time it reads its socket, and by a UDP output
// for each batch its source group delivers; an error it answers stands for
// the socket's own receive error (tests make a receive fail without
// touching a descriptor the relay or the datagram pump owns).
using ReceiveFault = std::function<boost::system::error_code()>;

struct RelayContext {
  RelayTelemetry telemetry;
  EventLog events;
  ConfigHandle config;
  // Where an updated transports program is looked for; empty: nowhere.
  std::filesystem::path data_folder;
  RelayTimings timings;
  // Empty: nothing identifies peers (no Peplink component).
  PeerIdentified peer_identified;

  // Test seams. The address ingest listeners bind (0.0.0.0 on air).
  boost::asio::ip::address_v4 listen_address = boost::asio::ip::address_v4::any();
  // Empty: create_multicast_sender.
  SenderFactory make_sender;
  // Empty: receives fail only when the socket does.
  ReceiveFault udp_receive_fault;

  // A fabric sender socket, through make_sender when one is set.
  Expected<boost::asio::ip::udp::socket, boost::system::error_code> sender(
      const boost::asio::any_io_executor& executor) const;

  // The bookkeeping of one relay key (see RelayBookkeeping).
  RelayBookkeeping bookkeeping(std::string key, std::optional<std::string> label, bool tracked = true) const;
};

// A site's ingest port: 5000 + index, taken modulo 65536.
std::uint16_t ingest_port(std::uint32_t index);

// "{address}:{port}", as addresses appear in texts (0.0.0.0:5001).
std::string host_port_text(const boost::asio::ip::address& address, std::uint16_t port);
std::string host_port_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace vantorelle
