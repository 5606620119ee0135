#pragma once
// The connection settings every SRT socket of the relays is made with: live
// transmission, one message per datagram, the same latency for receiving and
// asked of the peer, optional encryption, on calls an optional stream id and
// a connect time-out of our own (kSrtConnectTimeout), and buffers sized from
// the latency (srt_buffer_sizes). Every other option keeps the SRT library's
// default.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vantorelle {

inline constexpr std::uint32_t kSrtDefaultLatencyMs = 120;

// How long a call waits for its handshake to complete before it fails with
// "connection failed: Connection timeout". The library's 3 s is missed by a
// handshake on a busy machine (seen taking 3 to 6 s with the load average at
// 70 to 200 on 8 cores), and a call that fails is made again only after the
// retry delay, so a busy gateway could miss it call after call. Waiting
// longer costs nothing when the peer answers: the library repeats its
// request every 250 ms, so a station that comes up meanwhile is reached at
// once. A station that stays down is reported every 12 s instead of 5.
inline constexpr std::chrono::milliseconds kSrtConnectTimeout{10000};

// The highest rate a connection is sized for, in bits per second: well above
// any contribution feed, so sizing never costs a feed its data.
inline constexpr std::uint64_t kSrtBitrateCeiling = 100'000'000;

// What a connection carries. The library's defaults give every connection
// room to receive about 11 MB and to track 25600 packets in flight, some
// 1 MB each before any data moves; most of it is only needed one way.
enum class SrtDirection {
  // Takes in a feed (an ingest, a program-out pull).
  Receive,
  // Only gives out a feed (a slot push, a return feed): room to receive
  // is never used, the peer's window decides what is in flight.
  Send,
};

struct SrtSettings {
  // Milliseconds; kSrtDefaultLatencyMs when none.
  std::optional<std::uint32_t> latency_ms;
  // Encrypts the connection when set; must be 10 to 79 bytes. The key length
  // is the library's default.
  std::optional<std::string> passphrase;
  // Sent by callers; listeners ignore it (they read the caller's).
  std::optional<std::string> stream_id;
  SrtDirection direction = SrtDirection::Receive;
};

// The packets a connection holds: the flow window (SRTO_FC) and the receive
// buffer (SRTO_RCVBUF, in packets). Both cover kSrtBitrateCeiling for the
// latency plus 250 ms for the round trip. A receiver never goes below the
// library's 8192-packet receive buffer, since the peer may ask for a longer
// latency than ours once connected (the longer one holds), and its window
// is its buffer, as the library advises; a sender receives nothing and
// keeps 64. Neither goes past 131072 packets.
struct SrtBufferSizes {
  int flow_window_packets;
  int receive_packets;
};
SrtBufferSizes srt_buffer_sizes(const SrtSettings& settings) noexcept;

// The settings' own faults (a passphrase outside 10 to 79 bytes, a stream id
// over 512 bytes, a latency above what the library takes), or success. A
// socket is never made from settings that fail here: a bad passphrase never
// gives an unencrypted link.
boost::system::error_code validate(const SrtSettings& settings) noexcept;

}  // namespace vantorelle
